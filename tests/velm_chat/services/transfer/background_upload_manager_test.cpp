/*
 * Checks the upload side of a conversation's media: the turn a finished upload waits for, object
 * paths, progress, cancelling, the sweep of temp files, and the callbacks that carry task updates
 * into the database. Most tests write rows and temp files, feed the manager or a callback an
 * update, and read the rows and the log afterwards. Time moves when a test advances the fixture's
 * clock, so waits of 30 seconds take none. Sign-in is replaced by a lambda that a test must remove
 * before its locals go away.
 */
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/insert_turn.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/ordered_json.h"
#include "core/thread_context.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/media/upload_manager_hooks.h"
#include "velm_chat/services/session/background_auth.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/log_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace velm;
using chat::BackgroundUploadManager;
using chat::MessagesCompanion;

namespace {

// Signs in through the session fixture and gives the tests a manager of their own, with helpers
// that write outgoing rows and aged temp files for the account signed in at that moment.
class UploadUpkeepTest : public test::SessionUpkeepTest {
protected:
    UploadUpkeepTest() {
        run(chat::MediaPathResolver::initialize());
        chat::installUploadManagerHooks(chat::DatabaseService::instance());
        // The manager remembers a cancel that arrives before its upload starts. Dropping this
        // thread's instance keeps such a leftover from refusing a start in a later test that uses
        // the same message id.
        core::ThreadContext::reset<BackgroundUploadManager>();
    }
    BackgroundUploadManager& manager() { return BackgroundUploadManager::instance(); }
    void addMessage(int n, const std::optional<QString>& uploadStatus, const QString& type = "image") {
        auto row = MessagesCompanion::insert(test::testId('m', n), test::kChat1, test::kOwnerA, type, "sending", "{}", "[]",
                                             "[]");
        if (uploadStatus) row.uploadStatus = *uploadStatus;
        db().insert(row);
    }
    // Dereferences the lookup directly, so the row must exist in the signed-in account's database;
    // asking for a row of another account here would be undefined behaviour.
    chat::Message row(int n) { return *db().getMessageById(test::testId('m', n)); }
    QString tempUpload(const QString& name, qint64 ageMinutes) {
        const QString path = QDir(chat::MediaPathResolver::documentsPath()).filePath("temp_uploads/" + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("cipher");
        f.flush();
        // Set after the flush, because a write that came later would renew the modification time
        // and make the file too young for the sweep.
        f.setFileTime(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs() - ageMinutes * 60000),
                      QFileDevice::FileModificationTime);
        return path;
    }
};

// Sets the flag once waitForTurn has let the row through, which lets a test watch a wait without
// blocking on it. Session and row are taken by value because the coroutine goes on after the call
// that started it; the flag is a plain pointer and must outlive the wait.
QCoro::Task<> noteTurn(std::shared_ptr<chat::ChatSession> session, chat::Message row, bool* through) {
    auto waiting = chat::insert_turn::waitForTurn(std::move(session), std::move(row));
    co_await std::move(waiting);
    *through = true;
}

}  // namespace

// Pictures sent together reach the server in their order: one whose upload finished first
// waits behind the sender's earlier files of the conversation still on their way (not an
// older send, another chat's, another sender's or a failed one), and never past 30 s.
TEST_F(UploadUpkeepTest, AFileWhoseUploadEndedFirstWaitsForTheEarlierFilesOfItsRun) {
    const core::DateTime now = core::DateTime::now();
    struct Row {
        int n;
        QString conversation, sender, status, upload;
        qint64 secondsAgo;
    };
    // Rows 1 and 2 are the two that hold row 3 back. Row 4 is 120 seconds old, row 5 belongs to
    // another chat, row 6 to another sender and row 7 has failed. Row 2 has finished its upload
    // but still counts, since its message is not sent yet.
    const Row rows[] = {
        {1, test::kChat1, test::kOwnerA, "sending", "uploading", 2},
        {2, test::kChat1, test::kOwnerA, "sending", "completed", 1},
        {3, test::kChat1, test::kOwnerA, "sending", "completed", 0},
        {4, test::kChat1, test::kOwnerA, "sending", "uploading", 120},
        {5, test::testId('c', 8), test::kOwnerA, "sending", "uploading", 1},
        {6, test::kChat1, test::kOwnerB, "sending", "uploading", 1},
        {7, test::kChat1, test::kOwnerA, "failed", "failed", 1},
    };
    for (const Row& r : rows) {
        auto m = MessagesCompanion::insert(test::testId('m', r.n), r.conversation, r.sender, "image", r.status, "{}",
                                           "[]", "[]");
        m.uploadStatus = r.upload;
        // Row 3 gets 30 so that rows 4 to 7 also come before it. Without that they would be passed
        // over for their sequence number, and the test would show nothing about age, chat, sender
        // or failure.
        m.sequenceNumber = r.n == 3 ? 30 : r.n;
        m.createdAt = now.addSeconds(-r.secondsAgo);
        db().insert(m);
    }
    EXPECT_EQ(chat::insert_turn::earlierFilesOnTheirWay(db(), row(3)), 2);
    EXPECT_EQ(chat::insert_turn::earlierFilesOnTheirWay(db(), row(1)), 0);

    bool through = false;
    core::start(noteTurn(chat::ChatSession::current(), row(3), &through), QStringLiteral("turn"));
    // Half a second is enough for the wait to look again, so a flag that is still false means it
    // found earlier files and not that it had no chance to check.
    clock.clock.advance(500);
    EXPECT_FALSE(through) << "two earlier files are still on their way";
    // Sending one of the two leaves the other, so the next step must still find the flag false;
    // the wait ends on the count reaching zero, not on a change.
    db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {test::testId('m', 1)});
    clock.clock.advance(200);
    EXPECT_FALSE(through);
    db().execute("UPDATE messages SET status = 'sent' WHERE id = ?", {test::testId('m', 2)});
    clock.clock.advance(200);
    EXPECT_TRUE(through);

    // One that never goes holds the next no longer than 30 s.
    db().execute("UPDATE messages SET status = 'sending' WHERE id = ?", {test::testId('m', 2)});
    through = false;
    core::start(noteTurn(chat::ChatSession::current(), row(3), &through), QStringLiteral("turn"));
    // 29 seconds stay under the limit and 1.2 more make 30.2, just past it. Row 2 remains in
    // sending throughout, so it is the limit that ends this wait.
    clock.clock.advance(29000);
    EXPECT_FALSE(through);
    clock.clock.advance(1200);
    EXPECT_TRUE(through);
}

TEST_F(UploadUpkeepTest, ObjectPathsFollowTheType) {
    const QString u = test::kOwnerA;
    EXPECT_EQ(BackgroundUploadManager::storagePath("image", u, "m"), "encrypted_image_messages/" + u + "/m.enc");
    EXPECT_EQ(BackgroundUploadManager::storagePath("video", u, "m"), "encrypted_video_messages/" + u + "/m.enc");
    EXPECT_EQ(BackgroundUploadManager::storagePath("voice", u, "m"), "encrypted_voice_messages/" + u + "/m.enc");
    EXPECT_EQ(BackgroundUploadManager::storagePath("document", u, "m"), "encrypted_document_messages/" + u + "/m.enc");
    EXPECT_EQ(BackgroundUploadManager::storagePath("sticker", u, "m"), "encrypted_sticker_messages/" + u + "/m.enc");
    // Audio shares the folder of voice messages. The type is compared with its case, so the
    // capitalised form below matches nothing and gives an empty path.
    EXPECT_EQ(BackgroundUploadManager::storagePath("audio", u, "m"), "encrypted_voice_messages/" + u + "/m.enc");
    EXPECT_EQ(BackgroundUploadManager::storagePath("Image", u, "m"), "");
}

TEST_F(UploadUpkeepTest, TransferProgressMapsOntoTheUpperHalf) {
    addMessage(1, "uploading");
    const QString id = test::testId('m', 1);
    run(manager().onUploadProgress(chat::TaskProgressUpdate{chat::TaskKind::upload, {id, {}}, 0.37}));
    // The transfer fills the part from 0.5 to 1, so 0.37 is stored as 0.5 + 0.37 / 2 = 0.685. The
    // negative value that follows is a signal and not a fraction; put through the same formula, -1
    // would give 0 and throw the bar back.
    EXPECT_DOUBLE_EQ(row(1).uploadProgress, 0.685);
    run(manager().onUploadProgress(chat::TaskProgressUpdate{chat::TaskKind::upload, {id, {}}, -1.0}));
    EXPECT_DOUBLE_EQ(row(1).uploadProgress, 0.685);
}

TEST_F(UploadUpkeepTest, ACancelBeforeTheStartRefusesThatStartOnce) {
    addMessage(1, std::nullopt);
    const QString id = test::testId('m', 1);
    // No task exists yet, so there is nothing to stop. The manager marks the row cancelled and
    // keeps the id, and the next start for that id uses it up.
    run(manager().cancelUpload(id));
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("cancelled"));
    EXPECT_TRUE(logs.contains("Upload task not found (will be cancelled when it starts): " + id));
    // The file is missing on purpose, which tells the two refusals apart: a start stopped by the
    // cancel leaves the row cancelled, while one that goes ahead gets as far as the file and marks
    // the row failed.
    const QString missing = QDir(dirs.path()).filePath("none.enc");
    EXPECT_FALSE(run(manager().startMediaUpload({}, missing, "image", id, "http://127.0.0.1:9/x")));
    EXPECT_TRUE(logs.contains("Upload cancelled before start: " + id));
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("cancelled"));
    // The next start goes ahead (and fails here for want of the file).
    EXPECT_FALSE(run(manager().startMediaUpload({}, missing, "image", id, "http://127.0.0.1:9/x")));
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("failed"));
    EXPECT_EQ(row(1).uploadError, "Upload file not found: " + missing);
}

TEST_F(UploadUpkeepTest, AStartWithoutItsTaskMarksTheRowInterruptedAndSweepsOldFiles) {
    // Another account of this device waits for an upload of its own in the shared folder.
    signOut();
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerB), chat::SessionOwner::host));
    addMessage(21, "pending", "video");
    addMessage(22, "completed");
    signOut();
    run(chat::ChatSession::install(chat::AccountId(test::kOwnerA), chat::SessionOwner::host));
    // Written after kOwnerA has signed in, so files named after kOwnerB's messages lie in the
    // folder that is about to be swept. Their rows are in the other account's database, and the
    // sweep must take those into account too.
    const QString othersLive = tempUpload(test::testId('m', 21) + ".enc", 10);
    const QString othersDone = tempUpload(test::testId('m', 22) + ".enc", 10);
    addMessage(1, "uploading");
    addMessage(2, "pending", "video");
    addMessage(3, std::nullopt);
    addMessage(4, "completed");
    // Row 1 has two files, one of 6 minutes and one of 1 minute. Its row ends up failed and so
    // protects neither; the younger one stays for its age alone.
    const QString oldStuck = tempUpload(test::testId('m', 1) + ".enc", 6);
    const QString youngStuck = tempUpload(test::testId('m', 1) + ".rewrap.enc", 1);
    const QString emptyStatus = tempUpload(test::testId('m', 3) + ".enc", 10);
    const QString rewrapDone = tempUpload(test::testId('m', 4) + ".rewrap.enc", 10);
    const QString unknown = tempUpload("not-a-row.enc", 10);
    const QString other = tempUpload("notes.txt", 10);

    run(manager().restoreInProgressUploads(chat::AccountId(test::kOwnerA)));

    // Both unfinished states are treated alike, and row 2 shows that the row is marked even when
    // it has no temp file.
    for (int n : {1, 2}) {
        EXPECT_EQ(row(n).uploadStatus, QStringLiteral("failed")) << n;
        EXPECT_EQ(row(n).uploadError, QStringLiteral("Upload interrupted - please retry")) << n;
    }
    EXPECT_FALSE(row(3).uploadStatus);
    EXPECT_EQ(row(4).uploadStatus, QStringLiteral("completed"));
    // This depends on the order inside the restore: rows are marked failed first and files swept
    // afterwards. The other way round, the uploading row would still own its file.
    EXPECT_FALSE(QFile::exists(oldStuck));     // its row is failed now
    EXPECT_TRUE(QFile::exists(youngStuck));    // younger than five minutes
    EXPECT_FALSE(QFile::exists(emptyStatus));  // a preparation that never handed over
    EXPECT_FALSE(QFile::exists(rewrapDone));
    EXPECT_FALSE(QFile::exists(unknown));
    EXPECT_TRUE(QFile::exists(other));
    EXPECT_TRUE(QFile::exists(othersLive));
    EXPECT_FALSE(QFile::exists(othersDone));
    // The five are the old file of row 1, those of rows 3 and 4, the one without a row and the
    // other account's completed one.
    EXPECT_TRUE(logs.contains("Swept 5 orphaned temp encrypted file(s)"));
}

// The sweep is tied to finding unfinished rows. The file here is 30 minutes old and its row is
// completed, so the sweep of the test above would remove it; it stays because this start had
// nothing to restore.
TEST_F(UploadUpkeepTest, WithoutPendingRowsNothingIsSwept) {
    addMessage(1, "completed");
    const QString file = tempUpload(test::testId('m', 1) + ".enc", 30);
    run(manager().restoreInProgressUploads(chat::AccountId(test::kOwnerA)));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(logs.contains("orphaned temp encrypted file"));
}

TEST_F(UploadUpkeepTest, TransferUpdatesWriteOnlyIntoTheirOwnAccountsSession) {
    addMessage(1, "uploading");
    const QString id = test::testId('m', 1);
    // Sends a cancel through the same callback the transfers use. The owner travels in the task's
    // metadata, and the callback compares it with the installed session before it touches a row.
    const auto cancelledAs = [&](const QString& owner) {
        chat::TaskStatusUpdate update;
        update.task = chat::TransferTask{id, "{\"_owner\":\"" + owner + "\"}"};
        update.status = chat::TaskStatus::canceled;
        run(chat::background_callbacks::velmChatTaskStatusCallback(update));
    };
    // The message id exists in the signed-in database, so without the owner check this foreign
    // update would cancel the wrong account's upload.
    cancelledAs(test::kOwnerB);
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("uploading"));
    EXPECT_TRUE(logs.contains("belongs to another account"));
    cancelledAs(test::kOwnerA);
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("cancelled"));
    signOut();
    cancelledAs(test::kOwnerA);
    EXPECT_TRUE(logs.contains("BACKGROUND: no session — skipping task status DB work"));
}

// The desktop's transfers answer on the main thread: what the program logs after one stays
// in the main log instead of going to the transfer log.
TEST_F(UploadUpkeepTest, TransferUpdatesOnTheMainThreadLeaveItsLogWhereItWas) {
    chat::TaskProgressUpdate progress;
    // The metadata names no owner, and no row was added for the id. The test is about where the
    // log goes, so what the callbacks make of the update does not matter.
    progress.task = chat::TransferTask{test::testId('m', 1), "{}"};
    progress.progress = 0.5;
    run(chat::background_callbacks::velmChatTaskProgressCallback(progress));
    chat::TaskStatusUpdate status;
    status.task = progress.task;
    status.status = chat::TaskStatus::canceled;
    run(chat::background_callbacks::velmChatTaskStatusCallback(status));
    chat::LogStore::append(QStringLiteral("INFO"), QStringLiteral("after the transfers"), QStringLiteral("velm_chat"));
    // Appended lines have to be on disk before the file is read, so the flush is awaited first.
    run(chat::LogStore::flush());
    const QDir support(dirs.folders()->applicationSupport());
    QFile main(support.filePath("velm_app_logs.main.txt"));
    ASSERT_TRUE(main.open(QIODevice::ReadOnly));
    EXPECT_TRUE(main.readAll().contains("] [main] [INFO] [velm_chat] after the transfers"));
    EXPECT_FALSE(QFileInfo::exists(support.filePath("velm_app_logs.dl.txt")));
}

// Without a live backend session a status update first signs in in the background; a
// refused sign-in drops the update with its warning, missing backend settings go on.
TEST_F(UploadUpkeepTest, AStatusUpdateWithoutALiveSessionSignsInFirst) {
    addMessage(1, "uploading");
    addMessage(2, "uploading");
    int signIns = 0;
    bool answer = false;
    // Stands in for the real sign-in, counting calls and checking the settings handed over. It
    // reads answer when it is called, so one lambda can refuse first and accept later.
    chat::background_auth::setSignInForTests([&](QString url, QString key) -> QCoro::Task<bool> {
        ++signIns;
        EXPECT_EQ(url, "https://backend.test");
        EXPECT_EQ(key, "anon");
        co_return answer;
    });
    const auto cancel = [&](int n) {
        chat::TaskStatusUpdate update;
        update.task = chat::TransferTask{test::testId('m', n), "{\"_owner\":\"" + test::kOwnerA + "\"}"};
        update.status = chat::TaskStatus::canceled;
        run(chat::background_callbacks::velmChatTaskStatusCallback(update));
    };
    // The whole test depends on this: with a live session the callback would have no reason to
    // sign in, and the counts below would mean nothing.
    ASSERT_FALSE(chat::background_auth::hasLiveSupabaseSession());
    // One setting missing: dispatched without a sign-in.
    prefs.sync.setValue("supabase_url", QString("https://backend.test"));
    cancel(1);
    EXPECT_EQ(signIns, 0);
    EXPECT_EQ(row(1).uploadStatus, QStringLiteral("cancelled"));
    // Both stored: a refused sign-in drops the update, an accepted one lets it through.
    prefs.sync.setValue("supabase_anon_key", QString("anon"));
    cancel(2);
    EXPECT_EQ(signIns, 1);
    EXPECT_EQ(row(2).uploadStatus, QStringLiteral("uploading"));
    EXPECT_TRUE(logs.contains("BACKGROUND: no authenticated session — skipping task status work (foreground will "
                              "reconcile this transfer on resume)"));
    answer = true;
    // The same update is sent once more. A refusal leaves no mark that would block it, so the row
    // still in uploading becomes cancelled now.
    cancel(2);
    EXPECT_EQ(signIns, 2);
    EXPECT_EQ(row(2).uploadStatus, QStringLiteral("cancelled"));
    // The lambda refers to locals of this test, so it must be gone before they are.
    chat::background_auth::setSignInForTests({});
}

// Sign-ins that overlap share one attempt; one after it finished starts another.
TEST_F(UploadUpkeepTest, OverlappingBackgroundSignInsShareOneAttempt) {
    int started = 0;
    auto gate = std::make_shared<core::Completer<bool>>();
    chat::background_auth::setSignInForTests([&, gate](QString, QString) -> QCoro::Task<bool> {
        ++started;
        // Holds the first attempt open until the gate is completed, so that the second caller
        // arrives while it is still running.
        const bool ok = co_await gate->wait();
        co_return ok;
    });
    std::optional<bool> a, b;
    // Both lambdas are named locals because a coroutine lambda reads its captures through the
    // lambda object. A temporary would be destroyed at the first suspension and leave the
    // coroutine with a dangling reference.
    auto first = [&]() -> QCoro::Task<> { a = co_await chat::background_auth::ensureBackgroundAuth("u", "k"); };
    auto second = [&]() -> QCoro::Task<> { b = co_await chat::background_auth::ensureBackgroundAuth("u", "k"); };
    auto ta = first();
    auto tb = second();
    // Both calls have run up to the gate by now, so a count of 1 shows that the second joined the
    // first instead of signing in again.
    EXPECT_EQ(started, 1);
    gate->complete(true);
    run(std::move(ta));
    run(std::move(tb));
    EXPECT_EQ(a, true);
    EXPECT_EQ(b, true);
    auto gate2 = std::make_shared<core::Completer<bool>>();
    // Completed in advance, so this attempt does not wait. Its answer is false where the shared
    // one was true, so a result kept from before would be noticed, as would a count that stayed at
    // 1.
    gate2->complete(false);
    chat::background_auth::setSignInForTests([&, gate2](QString, QString) -> QCoro::Task<bool> {
        ++started;
        const bool ok = co_await gate2->wait();
        co_return ok;
    });
    EXPECT_FALSE(run(chat::background_auth::ensureBackgroundAuth("u", "k")));
    EXPECT_EQ(started, 2);
    chat::background_auth::setSignInForTests({});
}
