/*
 * Exercises the upkeep that puts transfer rows and temp files right: rows marked failed whose file
 * is there, temp files without an owner, and transfers whose task is gone. A test writes message
 * rows with addMessage and files with supportFile, runs the upkeep coroutines to their end, then
 * reads back the rows, the disk or the captured log. The case tables put near misses that must
 * stay beside cases that must change, so a rule that is too wide fails too. Media paths follow the
 * signed-in account, so files have to be written while a session is installed.
 */
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/received_media_services.h"
#include "velm_chat/services/media/upload_manager_hooks.h"

#include "core/clock.h"
#include "platform/app_folders.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

using namespace velm;
using chat::BackgroundDownloadManager;
using chat::MessagesCompanion;

namespace {

// Adds the media side to the session fixture: resolved media paths, the download manager's
// services and the upload manager's hooks. The tests reach the managers through their instance()
// functions, so what they depend on has to be installed here before a test body runs.
class DownloadUpkeepTest : public test::SessionUpkeepTest {
protected:
    DownloadUpkeepTest() {
        run(chat::MediaPathResolver::initialize());
        BackgroundDownloadManager::installServices(std::make_shared<chat::ReceivedMediaServices>(nullptr));
        chat::installUploadManagerHooks(chat::DatabaseService::instance());
    }
    // The services are installed statically, not owned by the fixture, so they are taken out again
    // here; otherwise the next test in this process would start with this one's.
    ~DownloadUpkeepTest() override { BackgroundDownloadManager::installServices(nullptr); }
    // An absent status or media path leaves the column unset instead of writing an empty string,
    // so a test can tell a row without a path from one with a bad path. The sender is kOwnerB,
    // which makes the row an incoming message for kOwnerA.
    void addMessage(int n, std::optional<QString> status, std::optional<QString> mediaPath) {
        auto row = MessagesCompanion::insert(test::testId('m', n), test::kChat1, test::kOwnerB, "image", "sent", "{}",
                                             "[]", "[]");
        if (status) row.downloadStatus = *status;
        if (mediaPath) row.mediaPath = *mediaPath;
        db().insert(row);
    }
    // Joins status and progress into one value so that a single comparison covers both columns:
    // completed with progress 1 reads completed@1, while failed without progress reads just
    // failed. The row must exist, since front() on an empty result is undefined.
    std::optional<QString> statusOf(int n) {
        const auto rows = db().select("SELECT download_status, download_progress FROM messages WHERE id = ?",
                                      {test::testId('m', n)});
        const auto& v = rows.front().value("download_status");
        if (v.isNull()) return std::nullopt;
        return v.toText() + (rows.front().value("download_progress").isNull()
                                 ? QString()
                                 : "@" + QString::number(rows.front().value("download_progress").toReal()));
    }
    // Creates a one-byte file below the signed-in account's media folder and backdates it. With
    // ageMinutes 5 the modification time is 5 * 60000 = 300000 ms before the test clock, the same
    // clock the age checks are measured against.
    QString supportFile(const QString& name, qint64 ageMinutes) {
        const QString path = QDir(chat::MediaPathResolver::documentsPath()).filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.flush();
        // The flush has to come first: bytes still buffered would be written on close and move the
        // modification time forward again, which would make the file look new.
        f.setFileTime(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() - ageMinutes * 60000),
                      QFileDevice::FileModificationTime);
        return path;
    }
};

TEST_F(DownloadUpkeepTest, FailedDownloadsWithTheirFileOnDiskBecomeCompleted) {
    const QString cached = supportFile("cached_images/m1.jpg", 0);
    supportFile("cached_images/m5.jpg", 0);
    supportFile("velm_chat_x.db", 0);
    struct Case {
        int n;
        std::optional<QString> status;
        std::optional<QString> mediaPath;
        std::optional<QString> after;
    };
    // Rows 1 and 4 name the same existing file and differ in status alone, so row 4 shows that a
    // file on disk does not complete a pending download. Rows 7 and 8 name a file that does exist,
    // once through a parent step and once by absolute path, so it is their location that keeps
    // them failed.
    const Case cases[] = {
        {1, "failed", cached, "completed@1"},
        {5, "failed", "cached_images/m5.jpg", "completed@1"},
        // A row that names a file outside the media folders has no file.
        {7, "failed", "cached_images/../velm_chat_x.db", "failed"},
        {8, "failed", dirs.folders()->applicationSupport() + "/velm_chat_x.db", "failed"},
        {2, "failed", "https://cdn.example/m2.jpg", "failed"},
        {3, "failed", "/nowhere/m3.jpg", "failed"},
        {4, "pending", cached, "pending"},
        {6, "failed", std::nullopt, "failed"},
    };
    for (const Case& c : cases) addMessage(c.n, c.status, c.mediaPath);

    run(BackgroundDownloadManager::instance().recoverFalselyFailedDownloads());

    for (const Case& c : cases) {
        EXPECT_EQ(statusOf(c.n), c.after) << c.n;
        // A flipped row carries its completion time like any completed download.
        EXPECT_EQ(db().getMessageById(test::testId('m', c.n))->downloadCompletedAt.has_value(),
                  c.after == "completed@1") << c.n;
    }
    const QStringList lines = logs.summaries().filter("RECOVERY");
    // Two rows flip, 1 and 5, and one summary line follows, which makes three. The assertion stops
    // the test before the indexing below could run past a shorter list.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "INFO velm_chat RECOVERY: Flipped " + test::testId('m', 1) +
                            " (image) failed → completed (cached file present at " + cached + ")");
    EXPECT_EQ(lines[2], "INFO velm_chat RECOVERY: Restored 2 falsely-failed downloads");
}

TEST_F(DownloadUpkeepTest, SweepsOnlyOldTempFilesThatNoUnfinishedDownloadOwns) {
    // Incremented before use, so the four statuses land on rows 11 to 14 in the order listed; the
    // file names in the table below rely on those numbers.
    int n = 10;
    for (const char* status : {"pending", "downloading", "paused", "completed"}) addMessage(++n, QString(status), std::nullopt);
    // Another account of this device has downloads of its own in the shared folder.
    signOut();
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerB), chat::SessionOwner::host));
    addMessage(21, QString("downloading"), std::nullopt);
    addMessage(22, QString("completed"), std::nullopt);
    signOut();
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerA), chat::SessionOwner::host));
    struct Case {
        const char* name;
        QString file;
        qint64 ageMinutes;
        bool kept;
    };
    // Three cases are not kept: no row, the completed row 14 and the other account's completed row
    // 22, which gives the count in the log line at the end. The ages 5 and 4 sit on either side of
    // the limit: both files lack an unfinished row, yet the one of 4 minutes stays. Names that do
    // not yield a message id are left alone however old they are.
    const Case cases[] = {
        {"no row", "encrypted_1_" + test::testId('m', 99) + ".enc", 5, false},
        {"pending row", "encrypted_1_" + test::testId('m', 11) + ".enc", 60, true},
        {"downloading row", "encrypted_1_" + test::testId('m', 12) + ".enc", 60, true},
        {"paused row", "encrypted_1_" + test::testId('m', 13) + ".enc", 60, true},
        {"completed row", "encrypted_1_" + test::testId('m', 14) + ".enc", 60, false},
        {"another account's downloading row", "encrypted_1_" + test::testId('m', 21) + ".enc", 60, true},
        {"another account's completed row", "encrypted_1_" + test::testId('m', 22) + ".enc", 60, false},
        {"too young", "encrypted_1_" + test::testId('m', 98) + ".enc", 4, true},
        {"no message id", "encrypted_abc.enc", 60, true},
        {"empty message id", "encrypted_1_.enc", 60, true},
        {"other name", "plain_1_" + test::testId('m', 97) + ".enc", 60, true},
        {"other suffix", "encrypted_1_" + test::testId('m', 96) + ".tmp", 60, true},
    };
    for (const Case& c : cases) supportFile("temp_downloads/" + c.file, c.ageMinutes);

    run(BackgroundDownloadManager::instance().sweepOrphanedTempDownloads());

    for (const Case& c : cases) {
        EXPECT_EQ(QFile::exists(chat::MediaPathResolver::documentsPath() + "/temp_downloads/" + c.file), c.kept) << c.name;
    }
    EXPECT_EQ(logs.summaries().filter("Swept"), QStringList{"INFO velm_chat Swept 3 orphaned temp download file(s)"});
}

TEST_F(DownloadUpkeepTest, WithoutASessionTheUpkeepLogsAndGoesOn) {
    // Written before signing out, because supportFile takes its folder from the installed session.
    // The file is an hour old and has no row, so a sweep that still reached this folder would
    // delete it.
    supportFile("temp_downloads/encrypted_1_" + test::testId('m', 1) + ".enc", 60);
    signOut();
    logs.reset();

    run(BackgroundDownloadManager::instance().recoverFalselyFailedDownloads());
    run(BackgroundDownloadManager::instance().sweepOrphanedTempDownloads());

    const QString noSession = QString::fromUtf8(chat::NoChatSession::instance().what());
    // The sweep reaches no account's folder: it is refused, and never falls back to the shared one.
    EXPECT_EQ(logs.summaries(),
              (QStringList{"WARN velm_chat RECOVERY: scan failed: " + noSession,
                           "WARN velm_chat [MEDIA_PATHS] refused: no account's session is installed; nothing written"}));
    // The folder is named through the account id here, since no session is left for
    // documentsPath() to follow.
    EXPECT_TRUE(QFileInfo::exists(QDir(chat::MediaPathResolver::accountMediaPath(chat::AccountId(test::kOwnerA)))
                                      .filePath("temp_downloads/encrypted_1_" + test::testId('m', 1) + ".enc")));
}

TEST_F(DownloadUpkeepTest, UnfinishedTransfersWithoutATaskAreMarkedInterrupted) {
    struct Case {
        int n;
        QString downloadStatus;
        bool started;
        QString uploadStatus;
        QString downloadAfter;
        QString uploadAfter;
    };
    // Rows 2 and 3 are both pending downloads and differ in the stored task id: with one the
    // download had started and is marked failed, without one it is still waiting and stays
    // pending. Uploads make no such difference, so the pending upload of row 3 fails as well.
    const Case cases[] = {
        {1, "downloading", true, "completed", "failed", "completed"},
        {2, "pending", true, "uploading", "failed", "failed"},
        {3, "pending", false, "pending", "pending", "failed"},
        // A paused upload or download has lost its task as much as a running one.
        {4, "completed", true, "paused", "completed", "failed"},
        {5, "paused", true, "failed", "failed", "failed"},
    };
    for (const Case& c : cases) {
        addMessage(c.n, c.downloadStatus, std::nullopt);
        // A default SqlValue stores NULL for the task id, which is what marks a download that was
        // never handed to the transfer facility.
        db().execute("UPDATE messages SET upload_status = ?, download_task_id = ? WHERE id = ?",
                     {c.uploadStatus, c.started ? chat::sqlite::SqlValue(QStringLiteral("task")) : chat::sqlite::SqlValue(), test::testId('m', c.n)});
    }

    run(BackgroundDownloadManager::instance().restoreInProgressDownloads(chat::AccountId(test::kOwnerA)));
    run(chat::BackgroundUploadManager::instance().restoreInProgressUploads(chat::AccountId(test::kOwnerA)));

    for (const Case& c : cases) {
        const auto row = db().select("SELECT download_status, download_error, upload_status, upload_error FROM messages "
                                     "WHERE id = ?", {test::testId('m', c.n)}).front();
        EXPECT_EQ(row.value("download_status").toText(), c.downloadAfter) << c.n;
        EXPECT_EQ(row.value("upload_status").toText(), c.uploadAfter) << c.n;
        // The message is checked just for rows the restore itself turned to failed. The upload of
        // row 5 was failed beforehand, so no interruption text is expected of it.
        if (c.downloadAfter == "failed" && c.downloadStatus != "failed") {
            EXPECT_EQ(row.value("download_error").toText(), "Download interrupted - please retry") << c.n;
        }
        if (c.uploadAfter == "failed" && c.uploadStatus != "failed") {
            EXPECT_EQ(row.value("upload_error").toText(), "Upload interrupted - please retry") << c.n;
        }
    }
}

}  // namespace
