// Stored notes into the notes the student screens show: their attachments from the four
// list columns, the attachment kinds, the JSON form, and a bad stored note costing only itself.
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/student_note.h"
#include "velm_rodavuz/school/student_notes_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/school/stored_student_note.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Builds the row in memory without touching a database. The four list columns hold JSON arrays as
// text, and an argument left out leaves its column null. The id n1 matters to the callers, which
// look for it in the log and in the JSON form.
StudentNoteData storedStudentNote(std::optional<QString> names, std::optional<QString> urls, std::optional<QString> types = {},
                           std::optional<QString> sizes = {}) {
    StudentNoteData row;
    row.noteId = QStringLiteral("n1");
    row.studentExternalId = QStringLiteral("mia");
    row.companyId = QStringLiteral("school");
    row.note = QStringLiteral("Mia painted a cat");
    row.createdAt = QStringLiteral("2025-03-07T09:30:00Z");
    row.updatedAt = QStringLiteral("2025-03-07T10:00:00Z");
    row.attachmentNames = std::move(names);
    row.attachmentUrls = std::move(urls);
    row.attachmentTypes = std::move(types);
    row.attachmentSizes = std::move(sizes);
    return row;
}

const QString kNoteAttachmentUrl = QStringLiteral("http://127.0.0.1/storage/v1/object/student_note_attachments/mia/cat.jpg");

TEST(StudentNotesTest, AttachmentsComeFromTheListColumnsOrAreAbsent) {
    test::LogCapture logs;
    using A = StudentNoteAttachment;
    struct Case {
        const char* what;
        StudentNoteData row;
        std::optional<std::vector<A>> attachments;
        bool warned = false;
    };
    // Holds a single URL, so in each case with more names than one the later attachments have
    // none.
    const QString urls = QStringLiteral("[\"") + kNoteAttachmentUrl + QStringLiteral("\"]");
    // The names decide how many attachments there are, and shorter lists are filled up with an
    // empty URL, application/octet-stream and size 0. Sizes are read leniently: "12" gives 12, 3.7
    // gives 3, "big" and true give 0, and -5 stays -5. Absent names or URLs and an empty name list
    // quietly mean no attachments. Broken JSON, a name that is not text, or sizes that are no
    // array drop the whole list with one warning.
    const Case cases[] = {
        {"lists shorter than the names",
         storedStudentNote(R"(["cat.jpg","notes.txt"])", urls, std::nullopt, R"(["12",3.7])"),
         std::vector<A>{{"cat.jpg", kNoteAttachmentUrl, "application/octet-stream", 12}, {"notes.txt", "", "application/octet-stream", 3}}},
        {"every list", storedStudentNote(R"(["a.pdf"])", urls, R"(["application/pdf"])", R"([2048])"),
         std::vector<A>{{"a.pdf", kNoteAttachmentUrl, "application/pdf", 2048}}},
        {"sizes of other kinds", storedStudentNote(R"(["a","b","c"])", urls, {}, R"(["big",true,-5])"),
         std::vector<A>{{"a", kNoteAttachmentUrl, "application/octet-stream", 0}, {"b", "", "application/octet-stream", 0},
                        {"c", "", "application/octet-stream", -5}}},
        {"no urls", storedStudentNote(R"(["a.pdf"])", std::nullopt), std::nullopt},
        {"no names", storedStudentNote(std::nullopt, urls), std::nullopt},
        {"empty names", storedStudentNote("[]", urls), std::nullopt},
        {"malformed names", storedStudentNote("[\"a.pdf\"", urls), std::nullopt, true},
        {"a name that is no text", storedStudentNote("[7]", urls), std::nullopt, true},
        {"malformed sizes", storedStudentNote(R"(["a.pdf"])", urls, {}, "{}"), std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture keeps the lines of earlier cases, so the count is taken before and after
        // reading the row and only the difference is compared.
        const int before = logs.texts().filter("⚠️ Error parsing attachments for note n1: ").size();
        const StudentNote note = StudentNote::fromRow(c.row);
        EXPECT_EQ(note.attachments, c.attachments);
        // The note's own text must survive even when its attachments could not be parsed.
        EXPECT_EQ(note.note, "Mia painted a cat");
        EXPECT_EQ(logs.texts().filter("⚠️ Error parsing attachments for note n1: ").size() - before, c.warned ? 1 : 0);
    }
}

TEST(StudentNotesTest, TheKindIsAskedImageThenPdfThenDocument) {
    struct Case {
        const char* name;
        const char* type;
        bool image, pdf, document;
        const char* extension;
    };
    // The extension or the MIME type alone can settle a kind, and the extension is compared in
    // lower case. The kinds may overlap: scan.pdf sent as image/png is both image and PDF, so a
    // caller that wants one kind has to ask in a fixed order. Only the last suffix counts, so
    // archive.tar.GZ gives "gz", and a name without a dot gives an empty extension.
    for (const Case& c : {Case{"PHOTO.JPEG", "application/octet-stream", true, false, false, "jpeg"},
                          Case{"NOTES.TXT", "application/octet-stream", false, false, true, "txt"},
                          Case{"report", "application/pdf", false, true, false, ""},
                          Case{"scan.pdf", "image/png", true, true, false, "pdf"},
                          Case{"letter", "application/vnd.oasis.opendocument.text", false, false, true, ""},
                          Case{"plan", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false,
                               false, true, ""},
                          Case{"archive.tar.GZ", "application/gzip", false, false, false, "gz"}}) {
        const StudentNoteAttachment a{c.name, kNoteAttachmentUrl, c.type, 0};
        EXPECT_EQ(a.isImage(), c.image) << c.name;
        EXPECT_EQ(a.isPdf(), c.pdf) << c.name;
        EXPECT_EQ(a.isDocument(), c.document) << c.name;
        EXPECT_EQ(a.fileExtension(), c.extension) << c.name;
    }
    // The unit is chosen before rounding. 1048575 is one byte short of a megabyte, so it stays in
    // KB, and 1048575 / 1024 = 1023.999 is then printed as "1024.0 KB". Below 1024 the bytes are
    // shown whole, without a decimal.
    for (const auto& [size, text] : {std::pair<qint64, const char*>{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"},
                                     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5452595, "5.2 MB"}}) {
        EXPECT_EQ((StudentNoteAttachment{"a", kNoteAttachmentUrl, "x", size}.formattedFileSize()), text) << size;
    }
    EXPECT_EQ((StudentNoteAttachment{"cat.jpg", kNoteAttachmentUrl, "image/jpeg", 12}.toString()),
              "StudentNoteAttachment(name: cat.jpg, size: 12, type: image/jpeg)");
}

TEST(StudentNotesTest, TheJsonFormListsTheAttachmentsInOrder) {
    // The second URL is just "u2": URLs pass from the column to the JSON as plain text and need
    // not be well formed.
    StudentNoteData row = storedStudentNote(R"(["cat.jpg","a.pdf"])", QStringLiteral("[\"") + kNoteAttachmentUrl + "\",\"u2\"]",
                                     R"(["image/jpeg","application/pdf"])", "[12,3000]");
    row.createdBy = QStringLiteral("Ms Berg");
    QJsonObject json = StudentNote::fromRow(row).toJson();
    // The four arrays run in parallel, with index i describing the same attachment in each, so a
    // change of order in one of them would pair a name with a foreign URL.
    EXPECT_EQ(json.value("attachment_names").toArray(), (QJsonArray{"cat.jpg", "a.pdf"}));
    EXPECT_EQ(json.value("attachment_urls").toArray(), (QJsonArray{kNoteAttachmentUrl, "u2"}));
    EXPECT_EQ(json.value("attachment_types").toArray(), (QJsonArray{"image/jpeg", "application/pdf"}));
    EXPECT_EQ(json.value("attachment_sizes").toArray(), (QJsonArray{12, 3000}));
    // The stored time has no fraction, while the JSON form writes milliseconds, so the text is not
    // simply copied from the row.
    EXPECT_EQ(json.value("created_at").toString(), "2025-03-07T09:30:00.000Z");
    EXPECT_EQ(json.value("created_by").toString(), "Ms Berg");
    // QJsonObject gives Undefined for a missing key, and isNull is false for that, so the key has
    // to be present with an explicit null. The same holds for created_by below.
    EXPECT_TRUE(json.value("deleted_at").isNull());
    EXPECT_EQ(json.value("id").toString(), "n1");

    // A note without attachments gives four empty arrays where the note itself holds nullopt.
    json = StudentNote::fromRow(storedStudentNote(std::nullopt, std::nullopt)).toJson();
    for (const char* list : {"attachment_names", "attachment_urls", "attachment_types", "attachment_sizes"})
        EXPECT_EQ(json.value(QLatin1String(list)).toArray(), QJsonArray()) << list;
    EXPECT_TRUE(json.value("created_by").isNull());
}

TEST(StudentNotesTest, AStoredNoteThatDoesNotReadCostsOnlyItself) {
    test::FakeClockScope clock;
    test::TempDir dir;
    test::LogCapture logs;
    const auto store = [](const char* id, const char* student, const char* created) {
        test::storeStudentNote(id, student, created);
    };
    // Stored in an order that is not the expected one, so that the newest-first lists below cannot
    // come from insertion order.
    store("old", "mia", "2025-03-01T08:00:00Z");
    // The time cannot be parsed, and by its day the note falls between the other two of the same
    // student. Reading it must neither end the list early nor lose its neighbours.
    store("bad", "mia", "2025-03-05T9 o'clock");
    store("new", "mia", "2025-03-08T08:00:00Z");
    store("tom", "tom", "2025-03-04T08:00:00Z");
    const StudentNotesService service{};
    QStringList ids;
    for (const StudentNote& n : service.getNotesForStudent("mia")) ids << n.id;
    EXPECT_EQ(ids, (QStringList{"new", "old"}));
    ids.clear();
    for (const StudentNote& n : service.getAllNotes()) ids << n.id;
    // Newest first across all students: 8 March, 4 March, 1 March, with the unreadable note left
    // out.
    EXPECT_EQ(ids, (QStringList{"new", "tom", "old"}));
    // The figure counts the notes that could be read, 3 of the 4 stored. For mia it is likewise 2
    // of 3.
    EXPECT_TRUE(logs.contains("✅ Fetched 3 student notes from local database"));
    EXPECT_TRUE(logs.contains("✅ Fetched 2 notes for student mia from local database"));
    EXPECT_TRUE(logs.contains("Skipping stored note bad"));
    // Done while the temporary folder still exists, since locals are destroyed only after this
    // line. Without it the singleton would carry these notes into the next test. The checks above
    // are EXPECTs, so it is reached even when one of them fails.
    AppDatabase::disposeInstance();
}

}  // namespace
