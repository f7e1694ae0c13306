// A task attachment is fetched from the "task_attachments" bucket by the object path in its
// URL and written under a safe, new name in the downloads folder.
#include "supabase/errors.h"
#include "velm_rodavuz/school/calendar_attachment_service.h"
#include "velm_rodavuz/school/school_records.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

TaskAttachment attachment(const QString& name, const QString& url) {
    TaskAttachment a;
    a.name = name;
    a.url = url;
    return a;
}

// Gives the service a scripted fetch, permission answer and downloads folder. The lambdas capture
// this, so a Fixture must stay where it was built, and the flags may be changed up to the moment
// of the download.
struct Fixture {
    test::FakeClockScope clock;
    test::TempDir folders;
    QTemporaryDir dir;
    QStringList asked;
    bool permission = true;
    bool timeOut = false;
    CalendarAttachmentService service{CalendarAttachmentService::Platform{
        [this](QString bucket, QString path, qint64 timeoutMs) -> QCoro::Task<QByteArray> {
            // Bucket, path and time limit are joined with colons so that one string comparison
            // checks all three.
            asked << bucket + QLatin1Char(':') + path + QLatin1Char(':') + QString::number(timeoutMs);
            if (timeOut) throw supabase::TimeoutException(QStringLiteral("no answer"));
            // The bytes contain the path asked for, so the saved file's content shows which object
            // it came from.
            co_return QByteArray("%PDF-1.4 ") + path.toUtf8();
        },
        [this] { return permission; },
        [this]() -> std::optional<QString> { return dir.filePath(QStringLiteral("Downloads")); }}};

    QString download(const QString& name, const QString& url) {
        return test::runTask(service.downloadAttachment(attachment(name, url)), &clock.clock);
    }
};

// The object path is what follows the bucket's segment, without the query and with the percent
// signs decoded: ev1/report%20v2.pdf?token=t becomes ev1/report v2.pdf.
const QString kUrl = QStringLiteral("https://x.supabase.co/storage/v1/object/sign/task_attachments/ev1/report%20v2.pdf?token=t");

TEST(CalendarAttachmentServiceTest, DownloadsNeverReplaceAFile) {
    Fixture f;
    // The fixture only names this folder and doesn't create it, so the first download has to.
    const QString folder = f.dir.filePath(QStringLiteral("Downloads"));
    QStringList names;
    // The file is named after the attachment and not after the URL. A name already taken gets a
    // number before its extension, counting from 1.
    for (int i = 0; i < 3; ++i) names << QFileInfo(f.download("report.pdf", kUrl)).fileName();
    EXPECT_EQ(names, (QStringList{"report.pdf", "report_1.pdf", "report_2.pdf"}));
    EXPECT_EQ(f.asked.first(), "task_attachments:ev1/report v2.pdf:300000");
    QFile first(QDir(folder).filePath("report.pdf"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "%PDF-1.4 ev1/report v2.pdf");
    // A name with directory parts lands in the folder itself, under its last part.
    EXPECT_EQ(f.download("../../.config/autostart/evil.desktop", kUrl), QDir(folder).filePath("evil.desktop"));
    // A name of dots alone leaves no last part to use, so the fixed name attachment takes its
    // place.
    EXPECT_EQ(f.download("..", kUrl), QDir(folder).filePath("attachment"));
    EXPECT_FALSE(QFile::exists(f.dir.filePath(".config")));
}

TEST(CalendarAttachmentServiceTest, FailuresSayWhatWentWrong) {
    // The path starts after the first segment with the bucket's name; a later folder of the same
    // name belongs to the path.
    EXPECT_EQ(CalendarAttachmentService::objectPathOf(
                  "https://x/storage/v1/object/task_attachments/a/task_attachments/b.png"),
              "a/task_attachments/b.png");
    struct Case {
        const char* name;
        QString url;
        bool permission, timeOut;
        QString message;
    };
    // The invalid URL is quoted in its message, while the time-out is reworded: the text no answer
    // thrown by the fetch doesn't reach the caller.
    const Case cases[] = {
        {"no bucket segment", "https://x/storage/v1/object/media/a.pdf", true, false,
         "Invalid attachment URL: https://x/storage/v1/object/media/a.pdf"},
        {"permission refused", kUrl, false, false, "Storage permission denied"},
        {"time-out", kUrl, true, true, "Attachment download timed out after 5 minutes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.permission = c.permission;
        f.timeOut = c.timeOut;
        try {
            f.download("a.pdf", c.url);
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
        }
    }
}

}  // namespace
