/*
 * Checks how the service writes and queries the upload and download fields of message rows. A test
 * inserts rows, calls a writer and reads the row back. Download writers also post a signal to a
 * port found by name, which the fixture registers and collects from, while upload writers must
 * post nothing. The query tests cover filters, order, limits and index use, and also which calls
 * throw and which log their failure instead.
 */
#include "velm_chat/services/data/transfer_fields.h"

#include "core/named_ports.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace velm::test {
namespace {

using chat::DownloadStatus;

// The transfer writers with a stand-in for the main context's port, which records what
// reaches it.
class TransferFieldsTest : public DataServiceTest {
protected:
    TransferFieldsTest() {
        port = std::make_unique<core::ReceivePort>([this](const QJsonValue& m) { signals_ << m.toObject(); });
        core::port_names::registerPortWithName(port->sendPort(), "velm_chat_bg_writes_main");
    }
    // The mapping is global, so it must go before the next test registers the same name. This body
    // runs before the members are destroyed, so the name is gone while the port still exists. One
    // test has already removed the mapping itself by this point.
    ~TransferFieldsTest() override { core::port_names::removePortNameMapping("velm_chat_bg_writes_main"); }

    // Events are drained first because a posted signal may still be waiting for delivery. Emptying
    // the list means that each check sees just the signals sent since the previous call.
    QList<QJsonObject> takeSignals() {
        drainEvents();
        return std::exchange(signals_, {});
    }
    static QJsonObject downloadUpdate(int n) {
        return QJsonObject{{"event", "download_update"}, {"msgId", testId('m', n)}};
    }
    // The lookup result is dereferenced unchecked, so the row must exist. It reads the database
    // afresh, so a second call sees later writes.
    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }
    void insertDownload(int n, std::optional<QString> status) {
        auto m = message(n);
        m.type = QStringLiteral("image");
        m.downloadStatus = chat::Value<QString>::of(status);
        db().insert(m);
    }

    std::unique_ptr<core::ReceivePort> port;
    QList<QJsonObject> signals_;
};

// The guard blocks a write when the stored status is "completed" and lets the others through. NULL
// has its own case because in SQL a comparison such as NULL != 'completed' is not true, so a guard
// written that way would wrongly block a row with no status.
TEST_F(TransferFieldsTest, TheCompletedGuardNeverMovesADownloadBack) {
    struct Case {
        std::optional<QString> stored;
        bool written;
    };
    const Case cases[] = {{"completed", false}, {std::nullopt, true}, {"failed", true}, {"downloading", true}};
    int n = 0;
    for (const auto& c : cases) {
        insertDownload(++n, c.stored);
        service().updateMessageDownloadStatus(testId('m', n), DownloadStatus::downloading,
                                              {.progress = 0.3, .onlyIfNotCompleted = true});
        const QString what = c.stored.value_or("NULL");
        EXPECT_EQ(row(n).downloadStatus, c.written ? std::optional<QString>("downloading") : c.stored) << what.toStdString();
        // A blocked write must be silent too: a signal would announce a change that did not
        // happen.
        EXPECT_EQ(takeSignals(), c.written ? QList<QJsonObject>{downloadUpdate(n)} : QList<QJsonObject>{})
            << what.toStdString();
    }
    EXPECT_TRUE(logs.contains("Download status write skipped for " + testId('m', 1) +
                              " — row already completed (monotonic guard blocked downloading)"));

    // Without the guard the status moves as told; an id without a row still signals.
    service().updateMessageDownloadStatus(testId('m', 1), DownloadStatus::failed, {.error = "gone"});
    EXPECT_EQ(row(1).downloadStatus, "failed");
    service().updateMessageDownloadStatus(testId('m', 99), DownloadStatus::failed);
    EXPECT_EQ(takeSignals(), (QList<QJsonObject>{downloadUpdate(1), downloadUpdate(99)}));
}

TEST_F(TransferFieldsTest, DownloadWritersStampTimesKeepErrorsAndSignal) {
    insertDownload(1, "pending");
    const auto t0 = core::DateTime::now();

    service().updateMessageDownloadStatus(testId('m', 1), DownloadStatus::downloading, {.error = "first try"});
    EXPECT_EQ(row(1).downloadStartedAt, std::nullopt);
    // This call, with progress 0.0 and a task id, stamps the start time, which the call above with
    // neither did not. It passes no error, so "first try" has to survive.
    service().updateMessageDownloadStatus(testId('m', 1), DownloadStatus::downloading,
                                          {.progress = 0.0, .taskId = "task-1"});
    ASSERT_TRUE(row(1).downloadStartedAt.has_value());
    // Comparing with t0 relies on the test clock standing still until it is advanced.
    EXPECT_TRUE(row(1).downloadStartedAt->isAtSameMomentAs(t0));
    EXPECT_EQ(row(1).downloadError, "first try");
    EXPECT_EQ(row(1).downloadTaskId, "task-1");

    // Time moves on so that a second stamp would be visible: the write with progress 0.3 below
    // must leave the start at t0.
    clock.clock.advance(1000);
    service().updateMessageDownloadProgress(testId('m', 1), 0.26);
    EXPECT_EQ(row(1).downloadProgress, 0.26);
    service().updateMessageDownloadStatus(testId('m', 1), DownloadStatus::downloading, {.progress = 0.3});
    EXPECT_TRUE(row(1).downloadStartedAt->isAtSameMomentAs(t0));
    // Completing without a progress value keeps the stored 0.3. It is updateMessageAfterDownload
    // further down that sets 1.0 and clears the old error.
    service().updateMessageDownloadStatus(testId('m', 1), DownloadStatus::completed);
    EXPECT_EQ(row(1).downloadProgress, 0.3);
    ASSERT_TRUE(row(1).downloadCompletedAt.has_value());

    service().updateMessageAfterDownload(testId('m', 1), "cached_images/a.jpg");
    EXPECT_EQ(row(1).mediaPath, "cached_images/a.jpg");
    EXPECT_EQ(row(1).downloadStatus, "completed");
    EXPECT_EQ(row(1).downloadProgress, 1.0);
    EXPECT_EQ(row(1).downloadError, std::nullopt);
    EXPECT_TRUE(logs.contains("Message updated after download: " + testId('m', 1) + " -> cached_images/a.jpg"));

    service().updateMessageVideoThumbnailPath(testId('m', 1), "video_thumbnails/thumb_1.jpg");
    EXPECT_EQ(row(1).videoThumbnailPath, "video_thumbnails/thumb_1.jpg");
    EXPECT_TRUE(row(1).updatedAt.isAtSameMomentAs(core::DateTime::now()));
    // Four status writes, one progress write, one write after the download and one thumbnail write
    // give 4 + 1 + 1 + 1 = 7 signals.
    EXPECT_EQ(takeSignals().size(), 7);

    // Without a registered port every writer still succeeds.
    core::port_names::removePortNameMapping("velm_chat_bg_writes_main");
    service().updateMessageDownloadProgress(testId('m', 1), 0.5);
    EXPECT_EQ(row(1).downloadProgress, 0.5);
    EXPECT_TRUE(takeSignals().isEmpty());
}

TEST_F(TransferFieldsTest, UploadWritersStampTimesAndSignalNothing) {
    auto m = message(1);
    m.uploadStatus = QStringLiteral("pending");
    db().insert(m);
    const auto before = row(1).updatedAt;

    // Progress 0.95 without a task id leaves the start time unset, whereas the later "uploading"
    // write with 0.5 and a task id sets it.
    service().updateMessageUploadStatus(testId('m', 1), "uploading", {.progress = 0.95});
    EXPECT_EQ(row(1).uploadStartedAt, std::nullopt);
    service().updateMessageUploadStatus(testId('m', 1), "failed", {.error = "offline"});
    service().updateMessageUploadStatus(testId('m', 1), "uploading", {.progress = 0.5, .taskId = testId('m', 1)});
    EXPECT_TRUE(row(1).uploadStartedAt.has_value());
    // The error of the failed attempt stays in the row when the upload goes back to "uploading"
    // without a new error.
    EXPECT_EQ(row(1).uploadError, "offline");
    EXPECT_EQ(row(1).uploadTaskId, testId('m', 1));
    service().updateMessageUploadProgress(testId('m', 1), 0.75);
    EXPECT_EQ(row(1).uploadProgress, 0.75);
    service().updateMessageUploadStatus(testId('m', 1), "completed", {.progress = 1.0});
    EXPECT_TRUE(row(1).uploadCompletedAt.has_value());
    EXPECT_EQ(row(1).uploadStatus, "completed");
    EXPECT_EQ(row(1).updatedAt, before);
    EXPECT_TRUE(takeSignals().isEmpty());
}

TEST_F(TransferFieldsTest, MediaFieldsAndReplyLinks) {
    auto m = message(1);
    m.originalFilename = QStringLiteral("kept.pdf");
    m.replyToMessageId = testId('m', 7);
    m.replyPreview = QStringLiteral("quoted");
    m.replyMessageType = QStringLiteral("text");
    db().insert(m);

    // The filename is passed as std::nullopt, which means leave it alone: "kept.pdf" stays while
    // the other fields are replaced.
    service().updateMessageMediaFields(testId('m', 1), "https://x.test/o.enc", std::nullopt, 61000, "[1,2]", 2048);
    EXPECT_EQ(row(1).mediaPath, "https://x.test/o.enc");
    EXPECT_EQ(row(1).originalFilename, "kept.pdf");
    EXPECT_EQ(row(1).mediaDuration, 61000);
    EXPECT_EQ(row(1).waveformData, "[1,2]");
    EXPECT_EQ(row(1).mediaSize, 2048);

    // The result tells whether a row was updated, so the unknown id 9 below gives false and logs
    // rows=0 rather than throwing.
    EXPECT_TRUE(service().clearMessageReplyLink(testId('m', 1)));
    EXPECT_EQ(row(1).replyToMessageId, std::nullopt);
    EXPECT_EQ(row(1).replyPreview, std::nullopt);
    EXPECT_EQ(row(1).replyMessageType, std::nullopt);
    EXPECT_FALSE(service().clearMessageReplyLink(testId('m', 9)));
    EXPECT_TRUE(logs.contains("STATE: Cleared reply link for " + testId('m', 9) + " (rows=0)"));

    // Without a session the writers differ, and callers depend on it: clearing a reply link
    // returns false, the media and upload writers throw, and the download progress writer logs the
    // failure and returns.
    signOut();
    EXPECT_FALSE(service().clearMessageReplyLink(testId('m', 1)));
    EXPECT_THROW(service().updateMessageMediaFields(testId('m', 1), "https://x.test/o.enc"), chat::NoChatSession);
    EXPECT_THROW(service().updateMessageUploadProgress(testId('m', 1), 0.1), chat::NoChatSession);
    EXPECT_NO_THROW(service().updateMessageDownloadProgress(testId('m', 1), 0.1));
    EXPECT_TRUE(logs.contains("Failed to update download progress: NoChatSession"));
    EXPECT_TRUE(takeSignals().isEmpty());
}

TEST_F(TransferFieldsTest, PendingTransferQueries) {
    const auto now = core::DateTime::now();
    // One message per entry. ageSeconds sets how long ago it was created, which drives the order
    // of the download list, and startedSecondsAgo is filled just for rows 8 and 9.
    struct Row {
        int n;
        const char* sender;
        const char* type;
        std::optional<QString> upload;
        std::optional<QString> download;
        std::optional<QString> path;
        qint64 ageSeconds;
        std::optional<qint64> startedSecondsAgo = std::nullopt;
        bool deleted = false;
    };
    const Row rows[] = {
        {1, "peer", "image", std::nullopt, "pending", "https://x.test/1", 10},
        {2, "peer", "voice", std::nullopt, "pending", "cached_voices/2.m4a", 20},
        {3, "me", "image", "uploading", "pending", "https://x.test/3", 30},
        {4, "peer", "sticker", std::nullopt, "pending", "https://x.test/4", 40},
        {5, "peer", "video", std::nullopt, "pending", std::nullopt, 50},
        {6, "peer", "document", std::nullopt, "pending", "http://x.test/6", 60, std::nullopt, true},
        {7, "peer", "document", "paused", "failed", "http://x.test/7", 70},
        {8, "peer", "audio", "pending", "downloading", "http://x.test/8", 80, 5},
        {9, "peer", "image", "completed", "paused", "http://x.test/9", 90, 500},
        {10, "peer", "image", "failed", "completed", "cached_images/10.jpg", 100},
    };
    for (const auto& r : rows) {
        auto m = message(r.n, kChat1, QString(r.sender) == "me" ? kOwnerA : kOwnerB);
        m.type = QString(r.type);
        m.uploadStatus = chat::Value<QString>::of(r.upload);
        m.downloadStatus = chat::Value<QString>::of(r.download);
        m.mediaPath = chat::Value<QString>::of(r.path);
        m.createdAt = now.addSeconds(-r.ageSeconds);
        if (r.startedSecondsAgo) m.downloadStartedAt = now.addSeconds(-*r.startedSecondsAgo);
        m.isDeleted = r.deleted;
        db().insert(m);
    }
    // Turns message ids back into row numbers by parsing their last twelve characters as a decimal
    // number, which drops the leading zeros, so row 10 becomes "10".
    auto ids = [](const std::vector<chat::Message>& found) {
        QStringList out;
        for (const auto& m : found) out << QString::number(m.id.right(12).toInt());
        return out;
    };
    // Compares as numbers, because as text "10" would come before "3".
    auto sorted = [](QStringList l) {
        std::sort(l.begin(), l.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        return l;
    };
    // Row 3 is uploading, 7 paused and 8 pending; completed row 9 and failed row 10 stay out. The
    // result is sorted first because this check makes no claim about the query's order.
    EXPECT_EQ(sorted(ids(service().getMessagesWithPendingUploads())), (QStringList{"3", "7", "8"}));
    // Takes pending and failed rows, oldest first, so row 7 at 70 seconds leads. It does not
    // filter further: own message 3, row 5 without a path and deleted row 6 are all included.
    EXPECT_EQ(ids(service().getMessagesNeedingDownload()), (QStringList{"7", "6", "5", "4", "3", "2", "1"}));
    // Latest start first; never started last.
    const QStringList pending = ids(service().getMessagesWithPendingDownloads());
    // Six pending rows (1 to 6), downloading row 8 and paused row 9 make eight. Row 8 started 5
    // seconds ago and row 9 500 seconds ago, hence 8 before 9; the order of the rest is left open.
    ASSERT_EQ(pending.size(), 8);
    EXPECT_EQ(pending.mid(0, 2), (QStringList{"8", "9"}));
    // Row 1 alone qualifies. Row 2 has a local path and row 5 none, row 3 is the account's own,
    // row 4 is a sticker, row 6 is deleted, and rows 7 to 10 are not pending.
    EXPECT_EQ(ids(service().getIncomingMediaPendingAutoDownload(kOwnerA)), QStringList{"1"});
}

// The start-up sweeps look for a few media rows among an account's messages: they seek the
// transfer indexes instead of reading every message.
TEST_F(TransferFieldsTest, TheStartUpSweepsSeekTheTransferIndexes) {
    // sql is a reference. Initialising the array with braces extends the life of a temporary bound
    // to it, such as the literal in the last case, to that of the array.
    struct Case { const QString& sql; const char* index; };
    const Case cases[] = {
        {chat::TransferFields::pendingUploadsSql(), "idx_messages_upload_state"},
        {chat::TransferFields::pendingDownloadsSql(), "idx_messages_download_state"},
        {QStringLiteral("SELECT id, type, media_path FROM messages WHERE download_status = 'failed' AND media_path IS "
                        "NOT NULL"),
         "idx_messages_download_state"},
    };
    for (const auto& c : cases) {
        QString detail;
        // EXPLAIN QUERY PLAN returns SQLite's plan as text without running the statement, so no
        // messages need to be inserted.
        for (const auto& row : db().select("EXPLAIN QUERY PLAN " + c.sql)) detail += row.value("detail").toText() + "\n";
        SCOPED_TRACE(c.sql.toStdString() + "\n" + detail.toStdString());
        // Both checks are needed: SQLite can also report a SCAN that uses an index, which would
        // still walk through all its entries instead of seeking.
        EXPECT_TRUE(detail.contains(QStringLiteral("USING INDEX ") + c.index));
        EXPECT_FALSE(detail.contains("SCAN messages"));
    }
}

// The limit is applied to the newest rows first and the address filter afterwards. Row 1, created
// 99 seconds ago, has the one web address, while rows 2 to 41 are newer and have local paths.
// Those forty fill the limit, the filter then drops them, and row 1 is never reached.
TEST_F(TransferFieldsTest, TheAutoDownloadLimitAppliesBeforeTheAddressFilter) {
    const auto now = core::DateTime::now();
    for (int n = 1; n <= 41; ++n) {
        auto m = message(n, kChat1, kOwnerB);
        m.type = QStringLiteral("image");
        m.downloadStatus = QStringLiteral("pending");
        m.mediaPath = n == 1 ? QStringLiteral("https://x.test/old") : QStringLiteral("cached_images/%1.jpg").arg(n);
        m.createdAt = now.addSeconds(-100 + n);
        db().insert(m);
    }
    EXPECT_TRUE(service().getIncomingMediaPendingAutoDownload(kOwnerA).empty());
}

// Renaming the table makes each query fail in SQLite. The three download queries turn that into an
// empty list and a log line, so a caller cannot tell failure from no work except by the log. The
// upload query lets the exception through.
TEST_F(TransferFieldsTest, DownloadQueriesNeverFail) {
    db().execute("ALTER TABLE messages RENAME TO messages_elsewhere");
    EXPECT_TRUE(service().getMessagesNeedingDownload().empty());
    EXPECT_TRUE(service().getMessagesWithPendingDownloads().empty());
    EXPECT_TRUE(service().getIncomingMediaPendingAutoDownload(kOwnerA).empty());
    for (const char* line : {"Failed to get messages needing download: ", "Failed to get messages with pending downloads: ",
                             "Failed to get incoming media pending auto download: "}) {
        EXPECT_TRUE(logs.contains(QString(line) + "SqliteException(1): no such table: messages")) << line;
    }
    EXPECT_THROW(service().getMessagesWithPendingUploads(), std::exception);
    // Puts the name back before the fixture is torn down.
    db().execute("ALTER TABLE messages_elsewhere RENAME TO messages");
}

}  // namespace
}  // namespace velm::test
