// The student screens through the real stack with the parent check's seam set: two
// parents' children, notes and note attachments on the local backend, one parent signed
// in, a sync pass into the school database, then the list, the notes and the downloads as
// that parent sees them; the other parent's child, notes and files never show or open.
#include "core/providers.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/school_rows.h"
#include "tests/velm_rodavuz/backend/school_parent_road.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/school/student_note_attachment_service.h"
#include "velm_rodavuz/screens/students/student_list_screen.h"
#include "velm_rodavuz/screens/students/student_notes_screen.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QVariantMap>

#include "velm_chat/services/transfer/media_path_resolver.h"

#include <gtest/gtest.h>

using namespace velm;
using app::AppDatabase;
using test::BackendUser;
using test::SchoolRows;

namespace {

// Adds to the parent road what the student screens need: a provider scope, the services they
// report to, and helpers that put files and notes on the backend. The files a screen asks to open
// are recorded in `opened` instead of being opened.
class StudentScreensRoad : public test::SchoolParentRoad {
protected:
    // Stores the file as the school's system does; answers the URL a note carries.
    QString upload(const QString& path, const QByteArray& bytes, const QByteArray& type) {
        // Written with the service token, not as a parent, so the upload does not depend on what a
        // parent may do.
        const auto written = backend.send("POST", "/storage/v1/object/student_note_attachments/" + path, bytes,
                                          {{"Content-Type", type}}, backend.serviceToken());
        // Integer division accepts the whole 2xx range: 200 and 201 both give 2, while 403 gives
        // 4. A failure is recorded, but the URL is still returned.
        EXPECT_EQ(written.status / 100, 2) << written.body.toStdString();
        return backend.url() + "/storage/v1/object/student_note_attachments/" + path;
    }
    // The four attachment lists run in parallel: entry 0 of each describes the same file, and so
    // on. They need the same length and order.
    QJsonObject noteWith(const QString& student, const QString& text, const QStringList& names, const QStringList& urls,
                         const QStringList& types, const QList<int>& sizes) {
        // QJsonArray has no direct conversion from a list of ints, so the sizes are copied one by
        // one.
        QJsonArray s;
        for (int n : sizes) s << n;
        return school.insert("student_notes", {{"student_external_id", student},
                                               {"company_id", company},
                                               {"note", text},
                                               {"created_by", "Ms Berg"},
                                               {"attachment_names", QJsonArray::fromStringList(names)},
                                               {"attachment_urls", QJsonArray::fromStringList(urls)},
                                               {"attachment_types", QJsonArray::fromStringList(types)},
                                               {"attachment_sizes", s}});
    }
    // The callbacks return the fixture's own members, so screens built from separate host() calls
    // share one navigator, snack bar and dialog service. They capture `this`, so a screen must not
    // outlive the fixture.
    app::StudentScreensHost host() {
        app::StudentScreensHost h{&scope, [this]() -> app::Navigator& { return navigator; },
                                  [this]() -> app::SnackBarHost& { return snackBars; },
                                  [this]() -> app::DialogService& { return dialogs; }};
        h.openFile = [this](const QString& path, QString*) {
            opened << path;
            return true;
        };
        return h;
    }
    // Runs the screens' provider loads, which wait on the backend only for enrolments.
    void settle() {
        // A fixed number of rounds, not a wait for a condition. Each one flushes the fake clock
        // and then handles Qt events for up to 20 ms, so the whole takes about a second at most.
        for (int i = 0; i < 50; ++i) {
            clock.clock.flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    // Values are compared as text, so a count of 2 reads "2". A row without the key gives an empty
    // string, which shows up as a mismatch.
    static QStringList column(const QVariantList& rows, const char* key) {
        QStringList out;
        for (const QVariant& row : rows) out << row.toMap().value(QLatin1String(key)).toString();
        return out;
    }
    // The marker keeps a file that cannot be opened apart from one that is there but empty.
    QByteArray saved(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }

    core::ProviderScope scope;
    app::Navigator navigator;
    app::DialogService dialogs{navigator};
    app::SnackBarHost snackBars;
    QStringList opened;
    // Both families' rows carry this one school key, so what keeps Anna's and Boris's data apart
    // cannot be the school.
    const QString company = SchoolRows::newKey("school-");
};

TEST_F(StudentScreensRoad, AParentSeesOnlyTheirChildrenTheirNotesAndTheirFiles) {
    // A picture's preview is written to the signed-in account's temporary folder.
    test::runTask(chat::MediaPathResolver::ensureInitialized(), &clock.clock);
    const BackendUser anna = backend.signUp("StuA");
    const BackendUser boris = backend.signUp("StuB");
    const test::SignedInScope signedIn(anna.id);
    const QString mia = SchoolRows::newKey("mia-");
    const QString tom = SchoolRows::newKey("tom-");
    school.enrol(anna, mia, SchoolRows::newKey("ladybirds-"), company, "Mia");
    school.enrol(boris, tom, SchoolRows::newKey("owls-"), company, "Tom");
    const QByteArray report = "%PDF-1.4 Mia's report";
    const QString reportUrl = upload(mia + "/term/report.pdf", report, "application/pdf");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    // The picture is encoded in memory, so png.size() is the true byte count that the note stores
    // beside the attachment.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString catUrl = upload(mia + "/cat.png", png, "image/png");
    const QString secretUrl = upload(tom + "/health.pdf", "%PDF-1.4 Tom's health form", "application/pdf");
    // The new row's id is kept so that this note can be withdrawn at the end of the test.
    const QString painted = noteWith(mia, "Mia painted a cat", {"term/report.pdf", "cat.png"}, {reportUrl, catUrl},
             {"application/pdf", "image/png"}, {int(report.size()), int(png.size())})
                                .value("id")
                                .toString();
    school.note(mia, company, "Mia slept well");
    // 26 is the length in bytes of the text uploaded as health.pdf.
    noteWith(tom, "Tom's health form", {"health.pdf"}, {secretUrl}, {"application/pdf"}, {26});

    signIn(anna);
    // The pass runs after both families' rows are on the backend. Tom's absence from Anna's device
    // therefore cannot come from his rows being added too late.
    runSyncPass();
    app::StudentListScreen list(host());
    settle();
    ASSERT_EQ(list.state(), "list") << list.errorText().toStdString();
    EXPECT_EQ(column(list.rows(), "name"), QStringList{"Mia"});
    // The two are the painted cat and "Mia slept well"; Tom's note is not counted.
    EXPECT_EQ(column(list.rows(), "noteCount"), QStringList{"2"});
    list.openStudent(0);
    // Opening a student is checked by the route it pushes. No view builds the screen here, so the
    // test makes the notes screen itself.
    ASSERT_EQ(navigator.routes().back().name, "studentNotes");

    app::StudentNotesScreen notes(host(), mia, "Mia");
    settle();
    ASSERT_EQ(notes.state(), "list");
    const QVariantList shown = notes.notes();
    ASSERT_EQ(shown.size(), 2);
    // The test does not rely on the order of the two notes and finds the one with files by its
    // text. `at` below makes the same choice as an index, which is what handleAttachment takes.
    const QVariantMap withFiles = shown[0].toMap().value("text") == "Mia painted a cat" ? shown[0].toMap() : shown[1].toMap();
    EXPECT_EQ(column(withFiles.value("attachments").toList(), "name"), (QStringList{"term/report.pdf", "cat.png"}));
    EXPECT_EQ(withFiles.value("author").toString(), "Ms Berg");

    // The report is saved under its last name, next to a file of that name already there.
    const int at = shown[0].toMap().value("text") == "Mia painted a cat" ? 0 : 1;
    // QFile does not create missing folders, so the downloads folder must exist before the first
    // file is opened for writing.
    QDir().mkpath(dir.folders()->downloads());
    QFile mine(QDir(dir.folders()->downloads()).filePath("report.pdf"));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("mine");
    mine.close();
    test::runTask(notes.handleAttachment(at, 0), &clock.clock, 10, 100000, 2);
    // "term/report.pdf" loses its folder and becomes "report.pdf". That name is taken by the file
    // written above, so the download becomes "report_1.pdf".
    ASSERT_EQ(opened, QStringList{QDir(dir.folders()->downloads()).filePath("report_1.pdf")}) << snackBars.text().toStdString();
    EXPECT_EQ(saved(opened.front()), report);
    EXPECT_EQ(saved(QDir(dir.folders()->downloads()).filePath("report.pdf")), "mine");
    // The picture shows in the program; while it loads, the preview tells the share of its
    // bytes received.
    QList<double> shares;
    // Connected before the load starts, otherwise the shares announced along the way would be
    // missed.
    QObject::connect(&notes, &app::StudentNotesScreen::previewChanged, &notes, [&shares, &notes] {
        // Progress can be -1, as the check after the load shows, so just the values from 0 up are
        // collected as shares.
        if (notes.previewLoading() && notes.previewProgress() >= 0) shares << notes.previewProgress();
    });
    test::runTask(notes.handleAttachment(at, 1), &clock.clock, 10, 100000, 2);
    EXPECT_TRUE(notes.previewOpen());
    EXPECT_FALSE(notes.previewFailed());
    EXPECT_TRUE(notes.previewSource().isLocalFile());
    ASSERT_FALSE(shares.isEmpty());
    // The last share seen while loading is the whole file. Once the load is over, the progress is
    // back at -1.
    EXPECT_DOUBLE_EQ(shares.last(), 1.0);
    EXPECT_EQ(notes.previewProgress(), -1.0);
    notes.closePreview();

    // Tom is Boris's: Anna's device has no note of him, and his file does not open for her
    // even with its address in hand.
    app::StudentNotesScreen tomsNotes(host(), tom, "Tom");
    settle();
    EXPECT_EQ(tomsNotes.state(), "empty");
    // The service is called directly, past the screens. The refusal then cannot come merely from
    // the file not being listed.
    const app::StudentNoteAttachmentService service{};
    EXPECT_ANY_THROW(test::runTask(service.downloadAttachment({"health.pdf", secretUrl, "application/pdf", 26}), &clock.clock, 10,
                                   100000, 2));
    // A refused download must not leave a file behind under the name it would have had.
    EXPECT_FALSE(QFile::exists(QDir(dir.folders()->downloads()).filePath("health.pdf")));
    // Still just the report: the picture was shown in the program, and the refused file was not
    // handed to openFile.
    EXPECT_EQ(opened.size(), 1);

    // Nor does a withdrawn note's file stay readable.
    school.update("student_notes", "id=eq." + painted,
                  {{"deleted_at", "2027-01-01T00:00:00Z"}});
    // The same address gave Anna the report earlier in this test, before its note had a deletion
    // time. The test runs no further sync pass in between.
    EXPECT_ANY_THROW(test::runTask(service.downloadAttachment({"report.pdf", reportUrl, "application/pdf", 1}), &clock.clock,
                                   10, 100000, 2));
}

}  // namespace
