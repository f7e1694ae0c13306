/*
 * Runs the message and chat list queries against the fixture's database and compares what comes
 * back with hand-built expectations. The tests share one pattern: store numbered messages, where
 * needed rewrite columns with raw SQL, then read through pages, live queries, searches or query
 * plans and compare ids. Row order is the common thread: sequence number first, then the instant,
 * then insertion. Live queries are read only after the fixture's clock has been flushed, and
 * tables of cases often run on one database, so a later row may build on what earlier ones wrote.
 */
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/message_window_query.h"
#include "tests/support/task_runner.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace velm;
using chat::Message;
using core::DateTime;

namespace {

// Messages are named by a number that id() turns into the stored id, so expectations can be lists
// of numbers in the order the query should return them. The newest-sequence test shows that the
// number is also the message's sequence number unless a test sets another one.
class MessageQueriesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    QString id(int n) const { return test::testId('m', n); }
    // Dereferences the lookup unchecked, so the message must be stored; a case about a missing one
    // has to ask getMessageById itself.
    Message get(int n) { return *db->getMessageById(id(n)); }
    QStringList ids(const std::vector<Message>& rows) const {
        QStringList out;
        for (const auto& m : rows) out << m.id;
        return out;
    }
    // The preview always starts as "sent", whatever status the message row holds, so a changed
    // preview can only come from the call under test.
    void addChatWithLast(const QString& chatId, int lastMessage, const QString& lastSender) {
        db->createChat(direct(chatId, test::kOwnerB));
        db->updateChatLastMessage(chatId, id(lastMessage), QStringLiteral("hi"), lastSender, DateTime::now(),
                                  QStringLiteral("sent"));
    }
};

TEST_F(MessageQueriesTest, SendGetAndPage) {
    // Stored in ascending order but expected back newest first, so limit 2 with offset 2 skips 5
    // and 4 and gives 3 and 2.
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(db->sendMessage(message(n)), id(n));
    // Message 6 would head the first page if deleted rows counted. Leaving it out is also why
    // offset 4 finds just message 1.
    auto deleted = message(6);
    deleted.isDeleted = true;
    db->sendMessage(deleted);
    EXPECT_THROW(db->sendMessage(message(1)), chat::sqlite::SqliteError);
    EXPECT_FALSE(db->getMessageById(id(99)));
    struct Case { int limit; int offset; QStringList expected; };
    const Case cases[] = {
        {2, 0, {id(5), id(4)}},
        {2, 2, {id(3), id(2)}},
        {10, 4, {id(1)}},
        {10, 50, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(db->getMessagesForChat(test::kChat1, c.limit, c.offset)), c.expected);
}

TEST_F(MessageQueriesTest, EqualSequenceNumbersOrderByInstantNotText) {
    test::ScopedTimeZone zone("Europe/Berlin");
    // 09:30Z as local text sorts before 09:15Z as UTC text; as instants it is newer.
    const char* created[] = {"2024-03-01T09:15:00.000Z", "2024-03-01T10:30:00.000 +01:00", "2024-03-01 09:20:00"};
    for (int n = 1; n <= 3; ++n) {
        auto m = message(n);
        m.sequenceNumber = qint64(7);
        db->sendMessage(m);
        // The raw update puts these exact texts into the column, so that three stored forms of a
        // time meet in one ordering.
        db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {created[n - 1], id(n)});
    }
    // The form without a zone counts as UTC: 09:20Z falls between 09:15Z and 09:30Z. Read as
    // Berlin time it would be 08:20Z and message 3 would come last.
    EXPECT_EQ(ids(db->getMessagesForChat(test::kChat1, 10)), (QStringList{id(2), id(3), id(1)}));
}

// The hot lists seek and scan one index in their own order: no sort of their rows, however
// many there are (a temporary B-tree would sort every row up to offset + limit).
TEST_F(MessageQueriesTest, TheHotListsAreServedByAnIndexWithoutASort) {
    struct Case { const QString& sql; chat::sqlite::SqlParams params; const char* index; };
    const Case cases[] = {
        {chat::MessageQueries::pageSql(), {test::kChat1, 50, 100}, "idx_messages_conversation_instant"},
        {chat::MessageQueries::livePageSql(), {test::kChat1, 50}, "idx_messages_conversation_instant"},
        {chat::MessageQueries::olderPageSql(), {test::kChat1, id(1), 5, "2024-03-01T09:15:00.000Z", 50},
         "idx_messages_conversation_instant"},
        {chat::newerMessagesSql(), {test::kChat1, id(1), 5, "2024-03-01T09:15:00.000Z", 50},
         "idx_messages_conversation_instant"},
        {chat::ChatQueries::chatListSql(), {}, "idx_chats_list_instant"},
    };
    for (const auto& c : cases) {
        QString detail;
        // EXPLAIN QUERY PLAN returns SQLite's chosen plan instead of running the query. Its detail
        // column names the index used and mentions a temporary B-tree when rows must be sorted.
        for (const auto& row : db->select("EXPLAIN QUERY PLAN " + c.sql, c.params)) {
            detail += row.value("detail").toText() + "\n";
        }
        SCOPED_TRACE(c.sql.toStdString() + "\n" + detail.toStdString());
        EXPECT_TRUE(detail.contains(QStringLiteral("USING INDEX ") + c.index));
        EXPECT_FALSE(detail.contains("TEMP B-TREE"));
    }
}

// The start's purge of placeholder rows searches the status and content indexes: it reads no
// other message of the file, however many there are.
TEST_F(MessageQueriesTest, ThePlaceholderPurgeSearchesItsIndexesAlone) {
    QString detail;
    for (const auto& row : db->select("EXPLAIN QUERY PLAN " + chat::MessageQueries::contentUnavailablePurgeSql(),
                                      chat::MessageQueries::contentUnavailablePurgeParams())) {
        detail += row.value("detail").toText() + "\n";
    }
    SCOPED_TRACE(detail.toStdString());
    // In a plan, SEARCH means an index narrows the rows and SCAN means a walk over them. One
    // statement has to show both searches, since losing either index would turn that half into a
    // walk of the table.
    EXPECT_TRUE(detail.contains("SEARCH messages USING INDEX idx_messages_status"));
    EXPECT_TRUE(detail.contains("SEARCH messages USING INDEX idx_messages_content_search"));
    EXPECT_FALSE(detail.contains("SCAN messages"));
}

// A write of a few messages reads those rows alone and leaves the open window as a whole
// read gives it: an arrival pushes the oldest row out, a change beyond the window or in
// another chat leaves it alone. A row taken out of a full window or moved past its oldest
// row, or a write on another connection, reads the window again.
TEST_F(MessageQueriesTest, TheLiveWindowReadsOnlyTheRowsWritten) {
    // Messages 30 down to 11 fill the window at the start, with ten older rows behind it to refill
    // it when one leaves.
    constexpr int kWindow = 20;
    db->transaction([&] {
        for (int n = 1; n <= 30; ++n) db->sendMessage(message(n));
        db->sendMessage(message(100, test::kChat2));
    });
    auto window = db->watchMessagesForChat(test::kChat1, kWindow);
    ASSERT_EQ(ids(window->value()).front(), id(30));
    ASSERT_EQ(window->value().size(), size_t(kWindow));
    // Writes just the columns set in the companion, through the database object under test, so the
    // write is one the live window can follow row by row.
    auto changed = [&](int n, chat::MessagesCompanion c) { db->update(c, chat::Filter::raw("id = ?", {id(n)})); };
    auto sequenced = [](qint64 sequence) {
        chat::MessagesCompanion c;
        c.sequenceNumber = sequence;
        return c;
    };
    // Opens its own connection to the same file, so the database object does not learn which row
    // changed. The cases using it must call notifyTablesChanged themselves, and the window, having
    // no row to look up, is read whole: 20 rows, not 21.
    auto otherConnection = [&](int n) {
        chat::sqlite::Connection other(dbPath());
        other.execute("UPDATE messages SET status = 'read' WHERE id = ?", {id(n)});
    };
    struct Case { const char* what; std::function<void()> write; qint64 rowsRead; };
    // The order of the cases matters, as they run on the same rows. After the arrivals of 31, 32
    // and 33 the window ends at 14; giving message 5 sequence 41 pushes 14 out, and removing 28
    // brings it back. The expected 1 + kWindow is one lookup for the written row plus a fresh read
    // of 20, needed because the window does not hold the row that must fill the gap.
    const Case cases[] = {
        {"an arrival", [&] { db->sendMessage(message(31)); }, 1},
        {"a status in the window", [&] { db->updateMessageStatus(id(25), "read"); }, 1},
        {"a status beyond the window", [&] { db->updateMessageStatus(id(3), "read"); }, 1},
        {"an edit", [&] {
             chat::MessagesCompanion c;
             c.content = QStringLiteral("edited");
             c.isEdited = true;
             changed(24, c);
         }, 1},
        {"a reaction", [&] {
             chat::MessagesCompanion c;
             c.reactions = QStringLiteral("{\"👍\":[\"%1\"]}").arg(test::kOwnerB);
             changed(26, c);
         }, 1},
        {"a message of another chat", [&] { db->sendMessage(message(101, test::kChat2)); }, 1},
        {"an older arrival beyond a full window", [&] {
             auto m = message(60);
             m.sequenceNumber = qint64(0);
             db->sendMessage(m);
         }, 1},
        {"two arrivals in one transaction", [&] { db->transaction([&] { db->sendMessage(message(32)); db->sendMessage(message(33)); }); }, 2},
        {"moved to the top", [&] { changed(20, sequenced(40)); }, 1},
        {"moved down within the window", [&] { changed(29, sequenced(21)); }, 1},
        {"moved in from beyond the window", [&] { changed(5, sequenced(41)); }, 1},
        {"a notice with nothing written", [&] { db->notifyTablesChanged(); }, 0},
        {"taken out of a full window", [&] { db->deleteWhere(Message::schema(), chat::Filter::raw("id = ?", {id(28)})); }, 1 + kWindow},
        {"deleted in a full window", [&] {
             chat::MessagesCompanion c;
             c.isDeleted = true;
             changed(27, c);
         }, 1 + kWindow},
        {"moved past the oldest row of a full window", [&] { changed(31, sequenced(1)); }, 1 + kWindow},
        {"a write on another connection", [&] {
             otherConnection(26);
             db->notifyTablesChanged();
         }, kWindow},
        {"a write on another thread", [&] {
             std::thread writer([&] { otherConnection(25); });
             writer.join();
             db->notifyTablesChanged();
         }, kWindow},
    };
    // Each write reads what it says and leaves the window as a whole read gives it.
    auto run = [&](const auto& table, const auto& live, const QString& chatId) {
        for (const auto& c : table) {
            // The counter is a running total, so only the difference across one write counts. The
            // comparison read comes after that difference is taken and cannot disturb it.
            const qint64 before = chat::messageWindowRowsRead();
            c.write();
            clock.clock.flush();
            EXPECT_EQ(chat::messageWindowRowsRead() - before, c.rowsRead) << c.what;
            const auto whole = db->getMessagesForChat(chatId, kWindow);
            EXPECT_EQ(ids(live->value()), ids(whole)) << c.what;
            // Comparing the ids alone would miss a row that kept its place but shows an old
            // status, content or reaction, so the whole rows are compared too.
            EXPECT_TRUE(live->value() == whole) << c.what;
        }
    };
    run(cases, window, test::kChat1);

    // A window not full yet holds every row of its chat: a row into or out of it needs no
    // other read.
    window.reset();
    // The first window is dropped beforehand because the counter is not kept per window. It would
    // look up rows written to the second chat as well, as the case of another chat's message
    // shows, and raise the counts.
    auto small = db->watchMessagesForChat(test::kChat2, kWindow);
    ASSERT_EQ(small->value().size(), 2u);
    const Case notFull[] = {
        {"taken out", [&] { db->deleteWhere(Message::schema(), chat::Filter::raw("id = ?", {id(100)})); }, 1},
        {"an arrival older than every row", [&] {
             auto m = message(102, test::kChat2);
             m.sequenceNumber = qint64(-5);
             db->sendMessage(m);
         }, 1},
    };
    run(notFull, small, test::kChat2);
    // Message 102 joins at the end although it is older than 101: with fewer than 20 rows held,
    // nothing can lie beyond the window that would belong before it.
    EXPECT_EQ(ids(small->value()), (QStringList{id(101), id(102)}));
}

// Continuing after the last row seen walks the conversation exactly as offsets do: ties of
// the sequence number by instant (whatever stored form), then by insertion.
TEST_F(MessageQueriesTest, OlderPagesContinueAfterTheLastRowSeen) {
    test::ScopedTimeZone zone("Europe/Berlin");
    const char* created[] = {"2024-03-01T09:15:00.000Z", "2024-03-01T10:30:00.000 +01:00", "2024-03-01 09:20:00",
                             "2024-03-01 09:20:00"};
    db->transaction([&] {
        for (int n = 1; n <= 23; ++n) {
            auto m = message(n);
            // Message numbers 8 to 11 share sequence 2, for example. Their times are 09:15Z,
            // 09:30Z, 09:20Z and 09:20Z, so 9 is the newest, 8 the oldest, and only insertion
            // order separates 10 from 11.
            m.sequenceNumber = qint64(n / 4);  // runs of equal sequence numbers
            m.isDeleted = n % 7 == 0;
            db->sendMessage(m);
            db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {created[n % 4], id(n)});
        }
    });
    const QStringList all = ids(db->getMessagesForChat(test::kChat1, 100));
    // Of the 23 messages, 7, 14 and 21 are stored as deleted, which leaves 20.
    ASSERT_EQ(all.size(), 20);
    // Size 1 makes each row the start of a read, so no tie can be skipped or repeated unnoticed.
    // Sizes 3 and 7 do not divide 20, so the last page is short and one more, empty read ends the
    // loop.
    for (int pageSize : {1, 3, 7}) {
        SCOPED_TRACE(pageSize);
        QStringList walked = ids(db->getMessagesForChat(test::kChat1, pageSize));
        while (true) {
            auto page = db->getOlderMessagesForChat(test::kChat1, *db->getMessageById(walked.back()), pageSize);
            if (page.empty()) break;
            walked += ids(page);
        }
        EXPECT_EQ(walked, all);
        // And back towards the newest from the oldest row, page by page.
        QStringList back{all.back()};
        while (true) {
            // The page holds the rows nearest to the given one, newest first like the other pages.
            // It therefore goes in front of what was collected, and its first row is where the
            // next read starts.
            auto page = chat::newerMessagesForChat(*db, test::kChat1, *db->getMessageById(back.front()), pageSize);
            if (page.empty()) break;
            back = ids(page) + back;
        }
        EXPECT_EQ(back, all);
    }
    // Each row's counted place is its place in that walk; deleted rows and other chats' ids
    // have none.
    for (qsizetype at = 0; at < all.size(); ++at) EXPECT_EQ(db->rowsNewerThan(test::kChat1, all[at]), int(at));
    EXPECT_EQ(db->rowsNewerThan(test::kChat1, id(7)), std::nullopt);
    EXPECT_EQ(db->rowsNewerThan(test::kChat2, id(1)), std::nullopt);

    // The row last seen was removed meanwhile: the page goes on from its place.
    const Message seen = get(21);
    // Message 21 is one of the deleted rows, so it is not in the list and the index is -1. With
    // sequence 5 and 09:30Z its place is ahead of the listed rows: the older page is then the
    // first three, from index 0, and the newer one is empty, as mid(-4, 3) is.
    const qsizetype at = all.indexOf(seen.id);
    db->execute("DELETE FROM messages WHERE id = ?", {seen.id});
    // The page is found from the values carried by the Message passed in, since the row itself is
    // gone from the table by now.
    EXPECT_EQ(ids(db->getOlderMessagesForChat(test::kChat1, seen, 3)), all.mid(at + 1, 3));
    EXPECT_EQ(ids(chat::newerMessagesForChat(*db, test::kChat1, seen, 3)), all.mid(at - 3, 3));
}

TEST_F(MessageQueriesTest, AnIngestWritesRowsAndPreviewsInOneTransaction) {
    db->createChat(direct(test::kChat1, test::kOwnerB));
    // Both live queries exist before the batch is written, so the counts below show that 50 rows
    // and a preview reach a listener as a single change.
    auto page = db->watchMessagesForChat(test::kChat1);
    auto list = db->watchAllChats();
    int pageSignals = 0;
    int listSignals = 0;
    QObject::connect(page.get(), &chat::LiveQueryBase::changed, [&] { ++pageSignals; });
    QObject::connect(list.get(), &chat::LiveQueryBase::changed, [&] { ++listSignals; });
    std::vector<chat::MessagesCompanion> rows;
    for (int n = 1; n <= 50; ++n) rows.push_back(message(n));
    const chat::ChatPreviewUpdate preview{test::kChat1, id(50), QStringLiteral("message 50"), test::kOwnerA,
                                          DateTime::now(), QStringLiteral("sent")};
    db->insertMessagesWithPreviews(rows, {preview});
    clock.clock.flush();
    EXPECT_EQ(page->value().size(), 50u);
    EXPECT_EQ(pageSignals, 1);
    EXPECT_EQ(listSignals, 1);
    EXPECT_EQ(list->value().front().lastMessageId, id(50));

    // A duplicate id refuses the whole batch, previews included, and nobody hears of it.
    auto later = preview;
    later.messageId = id(51);
    // Message 51 is new and comes first, so it has to be undone when message 1 turns out to be
    // stored already. A batch written row by row would leave 51 behind.
    EXPECT_THROW(db->insertMessagesWithPreviews({message(51), message(1)}, {later}), chat::sqlite::SqliteError);
    clock.clock.flush();
    EXPECT_FALSE(db->getMessageById(id(51)));
    EXPECT_EQ(db->getChatById(test::kChat1)->lastMessageId, id(50));
    EXPECT_EQ(pageSignals, 1);
    EXPECT_EQ(listSignals, 1);
}

TEST_F(MessageQueriesTest, StatusMovesAndThePreview) {
    const DateTime at = DateTime::utc(2025, 3, 1, 9);
    struct Case { const char* what; int message; QString status; std::optional<DateTime> time;
                  std::optional<DateTime> deliveredAt; std::optional<DateTime> readAt; QString preview; };
    // The rows build on each other: message 2 keeps its delivered time of the first case through
    // the later ones, and its read time from the second. "failed" is given a time as well, yet
    // neither column takes it.
    const Case cases[] = {
        {"delivered with a time", 2, "delivered", at, at, std::nullopt, "delivered"},
        {"read leaves delivered", 2, "read", at.addSeconds(5), at, at.addSeconds(5), "read"},
        {"failed ignores the time", 2, "failed", at.addSeconds(9), at, at.addSeconds(5), "failed"},
        {"backwards is written too", 2, "sent", std::nullopt, at, at.addSeconds(5), "sent"},
        {"an older message leaves the chat", 1, "read", at, std::nullopt, at, "sent"},
        {"a missing message changes nothing", 99, "read", at, std::nullopt, std::nullopt, "sent"},
    };
    db->sendMessage(message(1));
    db->sendMessage(message(2));
    addChatWithLast(test::kChat1, 2, test::kOwnerA);
    for (const auto& c : cases) {
        // Time has to move between cases, or a chat written again would carry the same updatedAt
        // as before and look untouched.
        clock.clock.advance(1000);
        auto before = *db->getChatById(test::kChat1);
        db->updateMessageStatus(id(c.message), c.status, c.time);
        auto chat = *db->getChatById(test::kChat1);
        EXPECT_EQ(chat.lastMessageStatus, c.preview) << c.what;
        EXPECT_EQ(chat.updatedAt != before.updatedAt, c.message == 2) << c.what;
        // An unknown id is accepted without an error, but there is no row to check, and get()
        // would dereference an empty result.
        if (c.message == 99) continue;
        auto m = get(c.message);
        EXPECT_EQ(m.status, c.status) << c.what;
        EXPECT_EQ(m.deliveredAt, c.deliveredAt) << c.what;
        EXPECT_EQ(m.readAt, c.readAt) << c.what;
        EXPECT_EQ(m.updatedAt, DateTime::now()) << c.what;
    }
}

TEST_F(MessageQueriesTest, ReadReceiptsPromoteOnlyOwnSentOrDelivered) {
    const DateTime readAt = DateTime::utc(2025, 3, 1, 8);
    struct Row { int n; const char* status; QString chat; QString sender; };
    const Row rows[] = {
        {1, "sent", test::kChat1, test::kOwnerA},       {2, "delivered", test::kChat1, test::kOwnerA},
        {3, "read", test::kChat1, test::kOwnerA},       {4, "sending", test::kChat1, test::kOwnerA},
        {5, "failed", test::kChat1, test::kOwnerA},     {6, "delivered", test::kChat1, test::kOwnerB},
        {7, "delivered", test::kChat2, test::kOwnerA},  {8, "pending", test::kChat1, test::kOwnerA},
    };
    struct Case { const char* what; QStringList ids; int lastMessage; QString lastSender; int changed; QStringList nowRead; QString preview; };
    // A row is promoted when it is listed, belongs to the chat, was sent by the given user and is
    // "sent" or "delivered". In the second case 3 is already read and 99 does not exist, so four
    // ids change two rows. The preview follows only when the chat's last message is the user's own
    // and among the ids.
    const Case cases[] = {
        {"none", {}, 2, test::kOwnerA, 0, {}, "sent"},
        {"sent and delivered", {id(1), id(2), id(3), id(99)}, 2, test::kOwnerA, 2, {id(1), id(2)}, "read"},
        {"other statuses, senders and chats", {id(4), id(5), id(6), id(7), id(8)}, 6, test::kOwnerB, 0, {}, "sent"},
        {"last message by the peer", {id(1), id(6)}, 6, test::kOwnerB, 1, {id(1)}, "sent"},
        {"last message not among them", {id(2)}, 1, test::kOwnerA, 1, {id(2)}, "sent"},
    };
    for (const auto& c : cases) {
        // Unlike the status cases, these start from fresh rows, because a promoted message would
        // not count as changed a second time.
        db->execute("DELETE FROM messages");
        db->execute("DELETE FROM chats");
        for (const auto& r : rows) {
            auto m = message(r.n, r.chat, r.sender);
            m.status = QString(r.status);
            db->sendMessage(m);
        }
        addChatWithLast(test::kChat1, c.lastMessage, c.lastSender);
        EXPECT_EQ(db->applyRemoteReadReceipt(test::kChat1, test::kOwnerA, c.ids, readAt), c.changed) << c.what;
        for (const auto& r : rows) {
            auto m = get(r.n);
            const bool promoted = c.nowRead.contains(m.id);
            EXPECT_EQ(m.status, promoted ? QString("read") : QString(r.status)) << c.what << " " << r.n;
            if (promoted) {
                EXPECT_EQ(m.readAt, readAt) << c.what;
            }
            // A read receipt sets the read time alone; it does not fill in a delivery time that
            // was never reported, not even for a row going straight from "sent" to "read".
            EXPECT_FALSE(m.deliveredAt) << c.what;
        }
        EXPECT_EQ(db->getChatById(test::kChat1)->lastMessageStatus, c.preview) << c.what;
    }
}

TEST_F(MessageQueriesTest, AFailedReceiptRollsBothUpdatesBack) {
    db->sendMessage(message(1));
    addChatWithLast(test::kChat1, 1, test::kOwnerA);
    // A trigger makes the chat update fail after the message update ran.
    db->execute("CREATE TRIGGER refuse BEFORE UPDATE OF last_message_status ON chats BEGIN SELECT RAISE(ABORT, 'no'); END");
    // Message 1 is the chat's last and the user's own, so the chat update is attempted and the
    // trigger fires. RAISE(ABORT) undoes only the failing statement; that the message is still
    // "sent" proves both updates share a transaction.
    EXPECT_THROW(db->applyRemoteReadReceipt(test::kChat1, test::kOwnerA, {id(1)}, DateTime::nowUtc()), chat::sqlite::SqliteError);
    EXPECT_EQ(get(1).status, "sent");
}

TEST_F(MessageQueriesTest, SearchAppliesItsFilters) {
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Row { int n; QString chat; QString sender; const char* type; const char* content; bool starred; bool deleted; const char* created; };
    // Row 6 holds "1005", which "100%" would match if the percent sign were a wildcard. Row 4 is
    // starred and contains "hello", yet no case returns it, even the one asking for its type
    // "reaction".
    const Row rows[] = {
        {1, test::kChat1, test::kOwnerA, "text", "hello world", false, false, "2024-03-31T00:30:00.000 +01:00"},
        {2, test::kChat1, test::kOwnerB, "text", "Hello again 100%", true, false, "2024-03-30T23:30:00.000Z"},  // 01:30 local on the 31st
        {3, test::kChat1, test::kOwnerA, "image", "a photo", true, false, "2024-03-31 22:30:00"},  // 00:30 local on 1 April
        {4, test::kChat1, test::kOwnerA, "reaction", "hello", true, false, "2024-03-31T10:00:00.000Z"},
        {5, test::kChat1, test::kOwnerA, "text", "hello deleted", true, true, "2024-03-31T10:00:00.000Z"},
        {6, test::kChat2, test::kOwnerB, "text", "HELLO there 1005", false, false, "2024-03-31T10:00:00.000Z"},
    };
    for (const auto& r : rows) {
        auto m = message(r.n, r.chat, r.sender);
        m.type = QString(r.type);
        m.content = QString(r.content);
        m.isStarred = r.starred;
        m.isDeleted = r.deleted;
        db->sendMessage(m);
        db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {r.created, id(r.n)});
    }
    struct Case { const char* what; std::optional<QString> query; chat::MessageSearch filters; QStringList expected; };
    // Any time within the day names it. In Berlin 31 March starts at 23:00Z on the 30th, so 24
    // hours reach 23:00Z on the 31st, and row 3 at 22:30Z is inside. Rows 1 and 2 are both 23:30Z
    // on the 30th, half an hour too late for the day before.
    const DateTime dstDay = DateTime::local(2024, 3, 31, 15);
    // Text alone searches across chats, while filters alone need a chat and at least one condition
    // besides it. Otherwise the result is empty, not the whole history.
    const Case cases[] = {
        {"no text, no filter", std::nullopt, {.chatId = test::kChat1}, {}},
        {"blank text, no chat", QString("   "), {}, {}},
        {"filter without chat", std::nullopt, {.starredOnly = true}, {}},
        {"text anywhere, case-insensitive", QString(" hello "), {}, {id(6), id(2), id(1)}},
        {"a percent sign matches itself", QString("100%"), {}, {id(2)}},
        {"starred in a chat", std::nullopt, {.chatId = test::kChat1, .starredOnly = true}, {id(3), id(2)}},
        {"by sender", std::nullopt, {.chatId = test::kChat1, .senderId = test::kOwnerB}, {id(2)}},
        {"by type", std::nullopt, {.chatId = test::kChat1, .types = {"image", "reaction"}}, {id(3)}},
        // The day has 23 hours, and the 24-hour window reaches 01:00 of the next day.
        {"local day of a DST change", std::nullopt, {.chatId = test::kChat1, .onLocalDay = dstDay}, {id(3), id(2), id(1)}},
        {"the day before", std::nullopt, {.chatId = test::kChat1, .onLocalDay = DateTime::local(2024, 3, 30, 12)}, {}},
        {"text and day", QString("hello"), {.chatId = test::kChat1, .onLocalDay = dstDay}, {id(2), id(1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(test::runTask(db->searchMessages(c.query, c.filters))), c.expected) << c.what;
}

// What is typed is found as it stands: LIKE's "%", "_" and the escape character match only
// themselves, quotes are text, and letters match in any case beyond ASCII as far as simple
// case folding goes (no "ss" for "ß"), with the Turkish dotted "İ" as "i".
TEST_F(MessageQueriesTest, SearchFindsTheTypedTextLiterallyInAnyCase) {
    // Several texts come in pairs that differ only where a wildcard or a dropped character would
    // hide it: "50% off" and "500 people", "a_b" and "axb", the path with and without its
    // backslash.
    const char* contents[] = {
        "50% off",       "500 people", "a_b",           "axb",     "C:\\dir",        "C:dir",
        "it's \"fine\"", "its fine",   "Привет, мир",   "привет",  "straße",          "Şükrü Öztürk",
        "ΚΌΣΜΟΣ",        "κόσμος",     "plain ascii",   "İbrahim",
    };
    for (int n = 1; n <= int(std::size(contents)); ++n) {
        auto m = message(n);
        m.content = QString::fromUtf8(contents[n - 1]);
        db->sendMessage(m);
    }
    // The content is empty, so finding message 20 by "_" or by its Cyrillic name shows that the
    // original filename is searched too.
    auto file = message(20);
    file.type = QStringLiteral("file");
    file.content = QString();
    file.originalFilename = QStringLiteral("ОТЧЁТ_2024.pdf");
    db->sendMessage(file);
    struct Case { const char* typed; QStringList expected; };
    // The Greek word is typed with a middle sigma at its end and still finds both the capitals and
    // the final-sigma form, as simple folding maps the three sigmas to one letter. The quoted SQL
    // fragment finds nothing because it is searched for as plain text.
    const Case cases[] = {
        {"%", {id(1)}},
        {"_", {id(20), id(3)}},
        {"50%", {id(1)}},
        {"a_b", {id(3)}},
        {"\\", {id(5)}},
        {"c:\\D", {id(5)}},
        {"'s \"", {id(7)}},
        {"' OR 1=1 --", {}},
        {"ПРИВЕТ", {id(10), id(9)}},
        {"привет", {id(10), id(9)}},
        {"STRAẞE", {id(11)}},
        {"ŞÜKRÜ öZTÜRK", {id(12)}},
        {"κόσμοσ", {id(14), id(13)}},
        {"отчёт_", {id(20)}},
        {"PLAIN", {id(15)}},
        {"ibrahim", {id(16)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(test::runTask(db->searchMessages(QString::fromUtf8(c.typed)))), c.expected) << c.typed;
    }
}

// The scan reads on its own connection: it sees what is committed, and its failures come
// back to the awaiting caller.
TEST_F(MessageQueriesTest, SearchReadsCommittedRowsOnItsOwnConnection) {
    db->sendMessage(message(1));
    EXPECT_EQ(ids(test::runTask(db->searchMessages(QString("message")))), (QStringList{id(1)}));
    db->transaction([&] {
        db->sendMessage(message(2));
        // Message 2 is written but not committed here, so the search must miss it, and must also
        // finish while the write transaction is still open.
        EXPECT_EQ(ids(test::runTask(db->searchMessages(QString("message")))), (QStringList{id(1)}));
    });
    EXPECT_EQ(ids(test::runTask(db->searchMessages(QString("message")))), (QStringList{id(2), id(1)}));
    // Renaming a column the search reads makes its statement fail, which provokes an error on the
    // search's side without touching the file's rows.
    db->execute("ALTER TABLE messages RENAME COLUMN original_filename TO other_name");
    EXPECT_THROW(test::runTask(db->searchMessages(QString("message"))), chat::sqlite::SqliteError);
}

TEST_F(MessageQueriesTest, SearchReturnsAtMost500Rows) {
    db->transaction([&] {
        // One row more than the cap, so the size shows that the result was cut and not that the
        // rows ran out.
        for (int n = 1; n <= 501; ++n) db->sendMessage(message(n));
    });
    EXPECT_EQ(test::runTask(db->searchMessages(QString("message"))).size(), 500u);
}

TEST_F(MessageQueriesTest, SendersAndTheNewestSequence) {
    auto seq = db->watchNewestMessageSequence(test::kChat1);
    // A chat without messages has no newest sequence, which is told apart from a sequence of 0.
    EXPECT_EQ(seq->value(), std::nullopt);
    db->sendMessage(message(3, test::kChat1, test::kOwnerB));
    db->sendMessage(message(5, test::kChat1, test::kOwnerA));
    auto reaction = message(9, test::kChat1, test::testId('u', 1));
    reaction.type = QStringLiteral("reaction");
    db->sendMessage(reaction);
    // Neither a sender whose only message is deleted nor one of another chat is listed,
    // nor one that sorts between the listed ones.
    db->sendMessage(message(7, test::kChat1, test::testId('u', 2)));
    db->execute("UPDATE messages SET is_deleted = 1 WHERE id = ?", {id(7)});
    db->sendMessage(message(8, test::kChat2, test::testId('u', 3)));
    clock.clock.flush();
    // The reaction counts here and takes a place in the page below, although it adds nobody to the
    // list of senders.
    EXPECT_EQ(seq->value(), 9);
    EXPECT_EQ(db->distinctSenderIdsForConversation(test::kChat1), (QStringList{test::kOwnerA, test::kOwnerB}));

    auto page = db->watchMessagesForChat(test::kChat1, 2);
    // Message 7 is deleted and 8 belongs to the other chat, so the second row after 9 is 5.
    EXPECT_EQ(ids(page->value()), (QStringList{id(9), id(5)}));
    db->updateMessageStatus(id(9), "read");
    clock.clock.flush();
    EXPECT_EQ(page->value().front().status, "read");
}

// A page's ids are looked up in one read; an answer kept from it never outlives a write,
// nor a rollback of what was read inside a transaction.
TEST_F(MessageQueriesTest, APagesPresenceIsReadAtOnceAndKeptOnlyUntilAWrite) {
    using chat::MessagePresence;
    // More ids than one statement takes; every third stored, every fifth deleted for me
    // (stored wins where both hold).
    QStringList listed;
    QHash<QString, MessagePresence> expected;
    for (int n = 1; n <= 600; ++n) {
        listed << id(n);
        MessagePresence p = MessagePresence::unknown;
        // Multiples of 15 get both a tombstone and a row. The second condition runs later and
        // overwrites the expectation, so 15 is stored while 5 and 10 are tombstoned.
        if (n % 5 == 0) {
            db->recordDeletedMessageTombstone(id(n), test::kChat1);
            p = MessagePresence::tombstoned;
        }
        if (n % 3 == 0) {
            db->sendMessage(message(n));
            p = MessagePresence::stored;
        }
        expected.insert(id(n), p);
    }
    // Ids that are neither stored nor deleted must be in the answer as unknown, not left out, or
    // the two maps would differ.
    EXPECT_EQ(db->readMessagePresence(listed), expected);

    struct Case {
        const char* what;
        std::function<void()> write;
        int n;
        MessagePresence now;
    };
    const Case cases[] = {
        {"a message stored since", [&] { db->sendMessage(message(1)); }, 1, MessagePresence::stored},
        {"a message deleted for me since", [&] { db->recordDeletedMessageTombstone(id(2), test::kChat1); }, 2,
         MessagePresence::tombstoned},
        {"a row removed since", [&] { db->execute("DELETE FROM messages WHERE id = ?", {id(3)}); }, 3,
         MessagePresence::unknown},
        {"a row rolled back after it was read inside the transaction",
         [&] {
             try {
                 db->transaction([&] {
                     db->sendMessage(message(4));
                     // Reading inside the transaction is the point of this case: it gives the
                     // database a "stored" answer to keep, which the rollback then makes false.
                     EXPECT_EQ(db->readMessagePresence({id(4)}).value(id(4)), MessagePresence::stored);
                     throw std::runtime_error("rolled back");
                 });
             } catch (const std::runtime_error&) {
             }
         },
         4, MessagePresence::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asking for the whole list first lets answers be kept from before the write. Without it
        // the lookup below would read afresh and could not show a stale answer.
        db->readMessagePresence(listed);
        c.write();
        EXPECT_EQ(db->messagePresence(id(c.n)), c.now);
    }
}

}  // namespace
