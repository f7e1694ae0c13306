/*
 * Checks local message deletion against a test database and files on disk: hard deletion of one
 * row with its media, the choice of ids for clearing a chat, the age windows of the outbox, and
 * call history with tombstones. Each test stores rows and, where needed, files, calls the service,
 * then reads rows, files and log lines back. Small integers name messages throughout, as
 * testId('m', n) is the id of message(n). The fixture helpers share one chat row, so a test that
 * checks its preview first has to point that row at a message.
 */
#include "velm_chat/services/data/message_deletion.h"

#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "tests/velm_chat/services/data/data_service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class MessageDeletionTest : public DataServiceTest {
protected:
    // documentsPath() is behind every support() path, so the resolver is set up before a test body
    // runs. The kChat1 row has to be there as well, because makeLast() updates it and the preview
    // checks dereference it.
    MessageDeletionTest() {
        run(chat::MediaPathResolver::initialize());
        db().createChat(direct(kChat1, kOwnerB));
    }

    // The signed-in account's media folder.
    QString support(const QString& rest) const { return chat::MediaPathResolver::documentsPath() + "/" + rest; }
    // Lies under the fixture's root but not under documentsPath(), so a deletion that reaches one
    // of these files has left the media folder.
    QString outside(const QString& rest) const { return dirs.path() + "/outside/" + rest; }

    // Creates missing parent folders first, since opening a file for writing does not. The path is
    // returned so that a caller can create and name a file in one expression.
    static QString touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("bytes");
        return path;
    }
    static bool exists(const QString& path) { return QFileInfo::exists(path); }

    // An empty thumbnail leaves that column unset instead of storing an empty string.
    chat::MessagesCompanion media(int n, const QString& path, const QString& thumbnail = {}) {
        auto m = message(n);
        m.type = QStringLiteral("image");
        m.mediaPath = path;
        if (!thumbnail.isEmpty()) m.videoThumbnailPath = thumbnail;
        return m;
    }
    // Runs the deletion to its end, so the checks that follow see its final state, and an error it
    // raises comes out of this call.
    void hardDelete(int n) { run(service().hardDeleteMessage(testId('m', n))); }
    bool rowExists(int n) { return db().getMessageById(testId('m', n)).has_value(); }
    // The queue row has the same id each time, so the table test counts on one deletion having
    // emptied the queue before the next case fills it.
    void queueStatusRetry(const QString& messageId) {
        const QString now = "2025-03-01T10:00:00.000Z";
        db().execute("INSERT INTO status_retry_queue (id, message_id, target_status, target_timestamp, next_retry_at, "
                     "source) VALUES (?, ?, 'read', ?, ?, 'test')",
                     {testId('q', 1), messageId, now, now});
    }
    qint64 queuedRetries() { return db().select("SELECT * FROM status_retry_queue").size(); }
    // Stores the fixed text "preview", which differs from the texts expected after a repair, so a
    // rewritten chat row can be told from an untouched one.
    void makeLast(int n) {
        db().updateChatLastMessage(kChat1, testId('m', n), "preview", kOwnerA, core::DateTime::now(), "sent");
    }
};

TEST_F(MessageDeletionTest, RemovesTheRowItsOwnFilesAndItsRetryAndLeavesATombstone) {
    struct Case {
        const char* stored;
        QStringList removed;  // relative to the support folder
        QStringList kept;
    };
    // For a.jpg two encrypted names go with the file: the ending swapped (a.enc) and the ending
    // added (a.jpg.enc). For b.jpeg and c.JPG only the added form goes, and b.enc and c.enc must
    // survive, so the swap applies to a lower-case .jpg and not to these two endings.
    const Case cases[] = {
        {"cached_images/a.jpg", {"cached_images/a.jpg", "cached_images/a.enc", "cached_images/a.jpg.enc"}, {}},
        {"cached_images/b.jpeg", {"cached_images/b.jpeg", "cached_images/b.jpeg.enc"}, {"cached_images/b.enc"}},
        {"cached_documents/c.JPG", {"cached_documents/c.JPG", "cached_documents/c.JPG.enc"}, {"cached_documents/c.enc"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // Both lists are created beforehand; otherwise a file missing after the deletion would
        // prove nothing.
        for (const auto& f : c.removed + c.kept) touch(support(f));
        touch(support(QString("video_thumbnails/thumb_%1.jpg").arg(n)));
        db().insert(media(n, c.stored, QString("video_thumbnails/thumb_%1.jpg").arg(n)));
        queueStatusRetry(testId('m', n));

        hardDelete(n);

        EXPECT_FALSE(rowExists(n)) << c.stored;
        EXPECT_TRUE(db().isMessageTombstoned(testId('m', n))) << c.stored;
        // Counts the whole table, so this also confirms that the next case starts with an empty
        // queue.
        EXPECT_EQ(queuedRetries(), 0) << c.stored;
        for (const auto& f : c.removed) EXPECT_FALSE(exists(support(f))) << f.toStdString();
        for (const auto& f : c.kept) EXPECT_TRUE(exists(support(f))) << f.toStdString();
        EXPECT_FALSE(exists(support(QString("video_thumbnails/thumb_%1.jpg").arg(n)))) << c.stored;
        EXPECT_TRUE(logs.contains("Message hard deleted successfully: " + testId('m', n)));
    }
}

TEST_F(MessageDeletionTest, AFileAnotherRowStillNamesStaysUntilTheLastOneGoes) {
    touch(support("cached_images/shared.jpg"));
    db().insert(media(1, "cached_images/shared.jpg"));
    // The other row holds the same file under an absolute path: the file name matches.
    db().insert(media(2, "/old/install/cached_images/shared.jpg"));

    hardDelete(1);
    EXPECT_TRUE(exists(support("cached_images/shared.jpg")));
    EXPECT_TRUE(logs.contains("Skipping file unlink — mediaPath shared by another message: cached_images/shared.jpg"));

    // Row 2 stores the file under an old absolute folder, yet its deletion removes the copy in the
    // current media folder, so the stored path is resolved there and not taken literally.
    hardDelete(2);
    EXPECT_FALSE(exists(support("cached_images/shared.jpg")));

    EXPECT_FALSE(service().isMediaFileReferencedElsewhere("https://x.test/shared.jpg", testId('m', 9)));
    EXPECT_FALSE(service().isMediaFileReferencedElsewhere("cached_images/", testId('m', 9)));
}

// A received row's paths are the sender's word. Whatever they name, only files inside the
// application's media and temporary folders may go.
TEST_F(MessageDeletionTest, FilesOutsideTheAppsMediaFoldersAreNeverTouched) {
    const QString secret = touch(outside("secret.txt"));
    // An encrypted neighbour of the secret file, to show that the clean-up of .enc copies does not
    // reach outside either.
    touch(outside("secret.enc"));
    const QString linked = touch(outside("linked.txt"));
    // QFile::link does not create folders, so the parent has to exist first.
    QDir().mkpath(support("cached_images"));
    ASSERT_TRUE(QFile::link(linked, support("cached_images/link.jpg")));
    const QString database = dirs.folders()->applicationSupport() + "/velm_chat_" + kOwnerA + ".db";
    // Checked up front so that finding the database again at the end means it was spared.
    ASSERT_TRUE(exists(database));
    // A web address is never a local file, even where the working folder would make it one.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(support("cached_images"));
    const QString lookalike = touch(support("cached_images/https:/evil.test/x.jpg"));

    const QString stored[] = {
        secret,                                      // an absolute path elsewhere
        "cached_images/../../outside/secret.txt",     // a relative path that climbs out
        "cache:../outside/secret.txt",               // a cache path that climbs out
        "velm_chat_" + kOwnerA + ".db",              // the database beside the media folders
        "cached_images/link.jpg",                    // a link from inside to a file outside
        "https://evil.test/x.jpg",
    };
    int n = 0;
    for (const QString& path : stored) {
        // The same path goes into the media and the thumbnail column, so both clean-ups are held
        // to the rule.
        db().insert(media(++n, path, path));
        hardDelete(n);
        // Refusing the file does not keep the row: the message goes in each of these cases.
        EXPECT_FALSE(rowExists(n)) << path.toStdString();
    }
    // The working folder belongs to the whole process, so leaving it changed would carry over into
    // later tests.
    QDir::setCurrent(previous);

    for (const QString& kept : {secret, outside("secret.enc"), linked, database, lookalike}) {
        EXPECT_TRUE(exists(kept)) << kept.toStdString();
    }
    EXPECT_TRUE(logs.contains("Not deleting a file outside the app's media folders: "));
}

TEST_F(MessageDeletionTest, DeletingTheLastMessageMendsThePreview) {
    // Reads the row anew at each use, so every expectation sees the state after the latest
    // deletion.
    auto chatRow = [&] { return *db().getChatById(kChat1); };
    // Longer than the preview's 100 characters: the first 100 are expected below, followed by
    // three dots.
    const QString longText = QString(120, 'x');
    auto older = message(1);
    older.content = longText;
    older.status = QStringLiteral("delivered");
    older.createdAt = core::DateTime::utc(2025, 2, 1, 9);
    db().insert(older);
    // The notice is stored with kOwnerB as its sender, so the empty sender expected later is a
    // choice made for this row and not a missing value.
    auto notice = message(2, kChat1, kOwnerB);
    notice.type = QStringLiteral("system");
    notice.isAnnouncement = true;
    db().insert(notice);
    db().insert(message(3));
    db().insert(message(4));
    makeLast(4);
    // A value other than zero, so that the last check can show that mending the preview leaves the
    // unread count alone.
    db().execute("UPDATE chats SET unread_count = 3");

    // Not the last message: the chat row stays as it is.
    const chat::Chat before = chatRow();
    hardDelete(3);
    EXPECT_EQ(chatRow(), before);

    // The newest remaining row takes over, a system notice with no sender.
    hardDelete(4);
    EXPECT_EQ(chatRow().lastMessageId, testId('m', 2));
    EXPECT_EQ(chatRow().lastMessageText, "📣 Attachment");
    EXPECT_EQ(chatRow().lastMessageSenderId, std::nullopt);

    hardDelete(2);
    EXPECT_EQ(chatRow().lastMessageId, testId('m', 1));
    EXPECT_EQ(chatRow().lastMessageText, QString(100, 'x') + "...");
    EXPECT_EQ(chatRow().lastMessageSenderId, kOwnerA);
    EXPECT_EQ(chatRow().lastMessageStatus, "delivered");
    ASSERT_TRUE(chatRow().lastMessageAt.has_value());
    EXPECT_TRUE(chatRow().lastMessageAt->isAtSameMomentAs(core::DateTime::utc(2025, 2, 1, 9)));

    // With no row left the text becomes a fixed placeholder, while the id, time, sender and status
    // are all cleared.
    hardDelete(1);
    EXPECT_EQ(chatRow().lastMessageId, std::nullopt);
    EXPECT_EQ(chatRow().lastMessageText, "No messages yet");
    EXPECT_EQ(chatRow().lastMessageAt, std::nullopt);
    EXPECT_EQ(chatRow().lastMessageSenderId, std::nullopt);
    EXPECT_EQ(chatRow().lastMessageStatus, std::nullopt);
    EXPECT_EQ(chatRow().unreadCount, 3);
}

TEST_F(MessageDeletionTest, AnUnknownIdStillClearsItsRetryAndAMissingSessionFailsLoudly) {
    queueStatusRetry(testId('m', 7));
    // No such row is stored, so there is nothing to tombstone, but the queued retry is still
    // removed and the deletion counts as a success.
    hardDelete(7);
    EXPECT_EQ(queuedRetries(), 0);
    EXPECT_TRUE(logs.contains("Message hard deleted successfully: " + testId('m', 7)));
    EXPECT_FALSE(db().isMessageTombstoned(testId('m', 7)));

    signOut();
    // The failure is both logged and passed on to the caller.
    EXPECT_THROW(hardDelete(7), chat::NoChatSession);
    EXPECT_TRUE(logs.contains("Error hard deleting message " + testId('m', 7) + ": NoChatSession"));
}

TEST_F(MessageDeletionTest, ClearChoosesByCategoryAndAge) {
    const auto cutoff = core::DateTime::utc(2025, 2, 1);
    const auto before = core::DateTime::utc(2025, 1, 1);
    const auto after = core::DateTime::utc(2025, 2, 15);
    struct Row {
        int n;
        const char* type;
        const char* content;
        core::DateTime at;
        bool deleted = false;
    };
    // Texts 1 and 3 hold an address, one with a scheme and one starting with www, and count as
    // links; 2 and 4 are plain. Rows 9 and 10 are already deleted and must appear in no result.
    const Row rows[] = {
        {1, "text", "see https://example.test", before}, {2, "text", "plain words", before.addSeconds(3600)},
        {3, "text", "www.example.test", after},          {4, "text", "later words", after},
        {5, "image", "", before},                         {6, "video", "", after},
        {7, "voice", "", before},                         {8, "document", "", before},
        {9, "text", "gone", before, true},               {10, "image", "", before, true},
    };
    for (const auto& r : rows) {
        auto m = message(r.n);
        m.type = QString(r.type);
        m.content = QString(r.content);
        m.createdAt = r.at;
        m.isDeleted = r.deleted;
        db().insert(m);
    }
    // A row of another chat, which none of the clears of kChat1 may return.
    db().insert(message(11, kChat2));

    using C = chat::ClearCategory;
    struct Case {
        const char* what;
        QList<C> categories;
        std::optional<core::DateTime> olderThan;
        QList<int> media;  // in no particular order, before the texts
        QList<int> texts;  // newest first
    };
    // An empty choice selects nothing, not everything. For "text only, older", rows 3 and 4 are
    // dated after the cutoff, 9 is deleted and 1 is a link, which leaves 2. In the last case row 2
    // comes before row 1 because it is an hour newer.
    const Case cases[] = {
        {"nothing chosen", {}, std::nullopt, {}, {}},
        {"links only", {C::links}, std::nullopt, {}, {3, 1}},
        {"text only, older", {C::text}, cutoff, {}, {2}},
        {"media", {C::media}, std::nullopt, {5, 6}, {}},
        {"voice and documents, older", {C::voice, C::documents}, cutoff, {7, 8}, {}},
        {"everything, older", {C::text, C::links, C::media, C::voice, C::documents}, cutoff, {5, 7, 8}, {2, 1}},
    };
    auto idsOf = [](const QList<int>& ns) {
        QStringList out;
        for (int n : ns) out << testId('m', n);
        return out;
    };
    for (const auto& c : cases) {
        const QStringList ids = service().messageIdsForClear(kChat1, chat::ClearFilter(c.categories), c.olderThan);
        // The media part is sorted because its order is not promised; the rest is compared as it
        // comes. A surplus id moves into that second part and fails there.
        QStringList media = ids.mid(0, c.media.size());
        media.sort();
        EXPECT_EQ(media, idsOf(c.media)) << c.what;
        EXPECT_EQ(ids.mid(c.media.size()), idsOf(c.texts)) << c.what;
    }
    // The newest row by sequence, a deleted one included.
    EXPECT_EQ(service().newestMessageAt(kChat1), before);
    EXPECT_EQ(service().newestMessageAt(testId('c', 9)), std::nullopt);
}

TEST_F(MessageDeletionTest, OutboxWindows) {
    // Read once, so that all ages count from the same instant and row 2 is exactly 60 seconds old.
    const auto now = core::DateTime::now();
    struct Row {
        int n;
        const char* status;
        const char* type;
        qint64 ageSeconds;
    };
    // Stuck means "sending" for at least 60 seconds but not past 10 days, whatever the type: 1 is
    // too young, 4 too old, 2 and 3 qualify. Failed texts have the same upper limit: 6 is an image
    // and 7 too old, which leaves 5.
    const Row rows[] = {
        {1, "sending", "text", 30},
        {2, "sending", "text", 60},
        {3, "sending", "image", 9 * 86400},
        {4, "sending", "text", 11 * 86400},
        {5, "failed", "text", 2 * 86400},
        {6, "failed", "image", 2 * 86400},
        {7, "failed", "text", 11 * 86400},
        {8, "sent", "text", 11 * 86400},
    };
    for (const auto& r : rows) {
        auto m = message(r.n);
        m.status = QString(r.status);
        m.type = QString(r.type);
        m.createdAt = now.addSeconds(-r.ageSeconds);
        db().insert(m);
    }
    auto ids = [](const std::vector<chat::Message>& found) {
        QStringList out;
        for (const auto& m : found) out << m.id;
        return out;
    };
    // Oldest first.
    EXPECT_EQ(ids(service().getStuckSendingMessages()), (QStringList{testId('m', 3), testId('m', 2)}));
    EXPECT_EQ(ids(service().getFailedTextMessages()), QStringList{testId('m', 5)});

    // Only row 4 is both "sending" and past the limit. Row 7 is as old but has already failed, and
    // row 8 was sent, so neither is counted.
    EXPECT_EQ(service().retireStaleOutboxMessages(), 1);
    EXPECT_EQ(db().getMessageById(testId('m', 4))->status, "failed");
    EXPECT_TRUE(logs.contains("OUTBOX: retired 1 message(s) older than 10d — they now wait for the user instead of "
                              "sending themselves"));
    // Retired, it is offered by neither query.
    EXPECT_FALSE(ids(service().getStuckSendingMessages()).contains(testId('m', 4)));
    EXPECT_FALSE(ids(service().getFailedTextMessages()).contains(testId('m', 4)));
    // A second pass finds nothing, since the first one turned row 4 into "failed".
    EXPECT_EQ(service().retireStaleOutboxMessages(), 0);
}

TEST_F(MessageDeletionTest, CallHistoryWipeAndTombstones) {
    auto call = message(1);
    call.type = QStringLiteral("system");
    call.systemMessageType = QStringLiteral("call");
    db().insert(call);
    auto otherCall = message(2, kChat2);
    otherCall.type = QStringLiteral("system");
    otherCall.systemMessageType = QStringLiteral("call");
    db().insert(otherCall);
    db().insert(message(3));
    makeLast(1);
    const auto chatBefore = db().getChatById(kChat1);

    // The wipe covers both chats. Unlike a hard deletion it leaves no tombstone and does not mend
    // the preview, even though kChat1 names the removed call as its last message.
    EXPECT_EQ(service().clearLocalCallHistory(), 2);
    EXPECT_TRUE(rowExists(3));
    EXPECT_FALSE(service().isMessageTombstoned(testId('m', 1)));
    EXPECT_EQ(db().getChatById(kChat1), chatBefore);

    db().recordDeletedMessageTombstone(testId('m', 5), kChat1);
    clock.clock.advance(60'000);
    db().recordDeletedMessageTombstone(testId('m', 6), kChat1);
    EXPECT_TRUE(service().isMessageTombstoned(testId('m', 5)));
    // The bound lies between the two tombstones: m 5 was recorded 60 seconds ago and goes, m 6 was
    // recorded just now and stays.
    EXPECT_EQ(service().pruneDeletedMessageTombstones(core::DateTime::now().addSeconds(-30)), 1);
    EXPECT_FALSE(service().isMessageTombstoned(testId('m', 5)));
    EXPECT_TRUE(service().isMessageTombstoned(testId('m', 6)));
}

}  // namespace
}  // namespace velm::test
