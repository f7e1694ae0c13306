// A note's attachment from the private bucket to the Downloads folder: the object path from
// its URL, the saved name that never leaves the folder nor replaces a file, the failures
// the user is told of, and received programs that are saved but never run.
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/school/student_note_attachment_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// Ends in a slash, so that a test can append the object path directly. Host and port are those the
// client is initialised with, and the fake transport answers in place of a server.
const QString kNoteBucketBase = QStringLiteral("http://127.0.0.1:9/storage/v1/object/student_note_attachments/");

class StudentNoteAttachmentServiceTest : public ::testing::Test {
protected:
    // The client is a singleton, so each test initialises it with its own store and transport, and
    // the destructor disposes it again. The handler reads status, body and timesOut when a request
    // arrives, not when it is installed, so a test may change them between downloads.
    StudentNoteAttachmentServiceTest() {
        supabase::SupabaseClientOptions options;
        options.secureStore = &store;
        options.transport = transport;
        test::runTask(supabase::SupabaseClient::initialize(QUrl("http://127.0.0.1:9"), "anon-key", options));
        transport->handler = [this](const supabase::HttpRequest& r) {
            paths << r.url.path();
            // Thrown after the path has been recorded, so a request that times out still shows up
            // in paths.
            if (timesOut) throw supabase::TimeoutException("the request took too long");
            return supabase::HttpResponse{status, {}, body};
        };
    }
    // A destructor's body runs before the members are destroyed, so the client is gone before the
    // store whose address it was given.
    ~StudentNoteAttachmentServiceTest() override { supabase::SupabaseClient::dispose(); }

    QString downloads() const { return dir.folders()->downloads(); }
    // A file that cannot be read gives a marker text instead of empty bytes, so a missing file is
    // not mistaken for an empty one.
    QByteArray saved(const QString& name) const {
        QFile f(QDir(downloads()).filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // The callbacks capture the fixture and read mounted and opens at the time of the call, so a
    // test can close the screen or refuse an opening after the context was made. The message is
    // filled in even when opening succeeds.
    AttachmentScreenContext context() {
        return AttachmentScreenContext{&dialogs, &snackBars, [this]() { return mounted; },
                                       [this](const QString& path, QString* message) {
                                           opened << path;
                                           *message = QStringLiteral("no handler");
                                           return opens;
                                       }};
    }

    test::FakeClockScope clock;
    test::TempDir dir;
    test::LogCapture logs;
    platform::InMemorySecureStore store;
    std::shared_ptr<test::FakeHttpTransport> transport = std::make_shared<test::FakeHttpTransport>();
    QStringList paths;
    int status = 200;
    QByteArray body = "%PDF-1.4 report";
    bool timesOut = false;
    // Must stay above dialogs, which is constructed from it: members are initialised in the order
    // of their declaration.
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    bool mounted = true;
    bool opens = true;
    QStringList opened;
    const StudentNoteAttachmentService service{};
};

TEST_F(StudentNoteAttachmentServiceTest, TheObjectPathFollowsTheBucketSegment) {
    // The path is what follows the first bucket segment, without the query and with percent
    // escapes decoded: mia/cat%20one.jpg?token=t gives "mia/cat one.jpg". A second segment of the
    // same name belongs to the path. Another bucket, nothing after the segment, or text that is no
    // URL gives nullopt.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {kNoteBucketBase + "a/b/report.pdf", "a/b/report.pdf"},
        {"https://x.example/storage/v1/object/sign/student_note_attachments/mia/cat%20one.jpg?token=t", "mia/cat one.jpg"},
        {"https://x.example/student_note_attachments/student_note_attachments/x.pdf", "student_note_attachments/x.pdf"},
        {"https://x.example/storage/v1/object/task_attachments/a.pdf", std::nullopt},
        {"https://x.example/storage/v1/object/student_note_attachments/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(StudentNoteAttachmentService::storagePath(url), path) << url.toStdString();
}

TEST_F(StudentNoteAttachmentServiceTest, AFileIsSavedUnderItsLastNameBesideTheFilesThereAlready) {
    // Opening a file for writing does not create its folder, so the folder has to be made before
    // the user's own file can be planted in it.
    QDir().mkpath(downloads());
    QFile existing(QDir(downloads()).filePath("report.pdf"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("the user's own report");
    existing.close();

    // The attachment's name and its URL are used for different things. The request follows the
    // URL, while the saved name is the last part of "../../a/b/report.pdf", that is report.pdf.
    // Since that name is taken, the file becomes report_1.pdf.
    const QString path = test::runTask(
        service.downloadAttachment({"../../a/b/report.pdf", kNoteBucketBase + "a/b/report.pdf", "application/pdf", 15}));
    EXPECT_EQ(paths, QStringList{"/storage/v1/object/student_note_attachments/a/b/report.pdf"});
    EXPECT_EQ(path, QDir(downloads()).filePath("report_1.pdf"));
    EXPECT_EQ(saved("report_1.pdf"), body);
    EXPECT_EQ(saved("report.pdf"), "the user's own report");
    EXPECT_TRUE(logs.contains("✅ File saved to: " + path));
}

TEST_F(StudentNoteAttachmentServiceTest, EveryFailureEndsInOneSnackBarAndTheProgressDialogCloses) {
    struct Case {
        const char* what;
        QString url;
        int status;
        bool timesOut;
        QString shown;
    };
    // The three failures arise at different points: the URL yields no object path, the storage
    // answers with an error status, or the transport throws. Only the start of the text is
    // compared, so the storage error's own details may follow the prefix.
    const Case cases[] = {
        {"no bucket segment", "https://x.example/other/a.pdf", 200, false,
         "Error downloading attachment: Invalid attachment URL: https://x.example/other/a.pdf"},
        {"a refused object", kNoteBucketBase + "a.pdf", 400, false, "Error downloading attachment: StorageError: "},
        {"a time-out", kNoteBucketBase + "a.pdf", 200, true,
         "Error downloading attachment: Attachment download timed out after 5 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status = c.status;
        timesOut = c.timesOut;
        body = c.status == 200 ? QByteArray("x") : QByteArray(R"({"statusCode":"404","error":"not_found","message":"Object not found"})");
        // The bar of the case before is taken down first, so that the text checked below comes
        // from this download.
        snackBars.hide();
        test::runTask(service.downloadAndOpenAttachment(context(), {"a.pdf", c.url, "application/pdf", 1}));
        EXPECT_TRUE(snackBars.text().startsWith(c.shown)) << snackBars.text().toStdString();
        // A handle of 0 means that no dialog is showing, so the progress dialog has not been left
        // over the screen.
        EXPECT_EQ(dialogs.currentHandle(), 0);
        EXPECT_TRUE(opened.isEmpty());
    }
    // The log gathers lines across the whole loop: one for each of the three cases.
    EXPECT_EQ(logs.texts().filter("❌ Error downloading and opening attachment: ").size(), 3);
}

TEST_F(StudentNoteAttachmentServiceTest, AFileThatDoesNotOpenIsStillSavedAndTheDialogIsClosedFirst) {
    opens = false;
    // Starts at a value that differs from the expected 0, so the check below also fails if the
    // open callback is not called at all.
    int handleWhenOpened = -1;
    AttachmentScreenContext ctx = context();
    // Replaces the fixture's callback to read the dialog handle at the very moment of opening.
    // Looking after the task has ended could not tell whether the dialog closed before or after
    // the file was handed over.
    ctx.open = [&](const QString& path, QString* message) {
        handleWhenOpened = dialogs.currentHandle();
        opened << path;
        *message = QStringLiteral("no handler");
        return false;
    };
    test::runTask(service.downloadAndOpenAttachment(ctx, {"report.pdf", kNoteBucketBase + "report.pdf", "application/pdf", 15}));
    EXPECT_EQ(handleWhenOpened, 0);
    EXPECT_EQ(opened, QStringList{QDir(downloads()).filePath("report.pdf")});
    EXPECT_EQ(snackBars.text(), "Could not open file: no handler");
    // A screen closed meanwhile is told nothing.
    mounted = false;
    // The text of the earlier bar may still stand, so it is the number of bars shown that proves
    // nothing new was said.
    const auto shown = snackBars.shown().size();
    test::runTask(service.downloadAndOpenAttachment(ctx, {"report.pdf", kNoteBucketBase + "report.pdf", "application/pdf", 15}));
    EXPECT_EQ(snackBars.shown().size(), shown);
    EXPECT_EQ(dialogs.currentHandle(), 0);
}

TEST_F(StudentNoteAttachmentServiceTest, AReceivedProgramIsNeverOpened) {
    // The file is closed, and so flushed, when f goes out of scope, before the caller inspects the
    // returned path. WriteOnly truncates, so the second report.pdf replaces the bytes of the
    // first.
    const auto file = [&](const QString& name, const QByteArray& bytes) {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.file(name);
    };
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end. The literal is split after \x7F because E is a hex digit and would otherwise be read as
    // part of the escape.
    const QByteArray elf("\x7F" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
    struct Case {
        const char* name;
        QByteArray bytes;
        bool launchable;
    };
    // Either the name or the content is enough to make a file launchable. An ELF header counts
    // under the name report.pdf, and a "#!" line counts in a file without an extension, while the
    // same report.pdf with PDF bytes is an ordinary document.
    for (const Case& c : {Case{"setup.exe", "MZ\x90\x00", true}, Case{"run.sh", "#!/bin/sh\nrm -rf ~\n", true},
                          Case{"Start.desktop", "[Desktop Entry]\nExec=x\n", true}, Case{"report.pdf", elf, true},
                          Case{"notes", "#!/bin/sh\necho\n", true}, Case{"report.pdf", "%PDF-1.4\n", false},
                          Case{"cat.png", "\x89PNG\r\n\x1A\n", false}, Case{"notes.txt", "hello", false}}) {
        EXPECT_EQ(StudentNoteAttachmentService::isLaunchable(file(c.name, c.bytes)), c.launchable) << c.name;
    }
}

}  // namespace
