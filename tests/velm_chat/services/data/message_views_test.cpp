#include "velm_chat/services/data/message_views.h"

#include "tests/velm_chat/services/data/data_service_fixture.h"
#include "velm_chat/database/recent_received_texts.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>

namespace velm::test {
namespace {

class MessageViewsTest : public DataServiceTest {
protected:
    // Message n of the chat, created n minutes after a fixed start.
    chat::MessagesCompanion at(int n, const QString& chat = kChat1, const QString& sender = kOwnerA) {
        auto m = message(n, chat, sender);
        m.createdAt = core::DateTime::utc(2025, 2, 1).addSeconds(60 * n);
        return m;
    }
    chat::MessagesCompanion reply(int n, int parent, const QString& chat = kChat1) {
        auto m = at(n, chat);
        m.replyToMessageId = testId('m', parent);
        return m;
    }
    static QStringList ids(const std::vector<chat::Message>& rows) {
        QStringList out;
        for (const auto& m : rows) out << m.id;
        return out;
    }
    static QStringList ids(std::initializer_list<int> ns) {
        QStringList out;
        for (int n : ns) out << testId('m', n);
        return out;
    }
    void setDeleted(int n) { db().execute("UPDATE messages SET is_deleted = 1 WHERE id = ?", {testId('m', n)}); }
    void typedTouch(int n) {
        chat::MessagesCompanion change;
        change.content = QStringLiteral("touched");
        db().update(change, chat::Filter::raw("id = ?", {testId('m', n)}));
    }
};

TEST_F(MessageViewsTest, WatchQueriesFollowTheirRowsAndReEmitOnMessageChanges) {
    auto starred = at(1);
    starred.isStarred = true;
    db().insert(starred);
    auto announcement = at(2);
    announcement.isAnnouncement = true;
    db().insert(announcement);
    db().insert(reply(3, 1));
    db().insert(reply(4, 1));
    auto call = at(5, kChat2);
    call.type = QStringLiteral("system");
    call.systemMessageType = QStringLiteral("call");
    db().insert(call);

    auto stars = service().watchStarredMessages(kChat1);
    auto announcements = service().watchAnnouncements(kChat1);
    auto replies = service().watchReplyCounts(kChat1);
    auto calls = service().watchCallEventMessages();
    EXPECT_EQ(ids(stars->value()), ids({1}));
    EXPECT_EQ(ids(announcements->value()), ids({2}));
    EXPECT_EQ(replies->value(), (chat::ReplyCounts{{testId('m', 1), 2}}));
    EXPECT_EQ(ids(calls->value()), ids({5}));

    int starSignals = 0;
    QObject::connect(stars.get(), &chat::LiveQueryBase::changed, [&] { ++starSignals; });
    // A deleted starred row and a deleted reply drop out at the next change of the table;
    // the deleted parent keeps the count of its live reply.
    setDeleted(1);
    setDeleted(4);
    clock.clock.flush();
    EXPECT_EQ(starSignals, 0);
    typedTouch(2);
    clock.clock.flush();
    EXPECT_EQ(starSignals, 1);
    EXPECT_TRUE(stars->value().empty());
    EXPECT_EQ(replies->value(), (chat::ReplyCounts{{testId('m', 1), 1}}));

    // A change of another table alone runs none of them again.
    db().markTablesUpdated({"users"});
    clock.clock.flush();
    EXPECT_EQ(starSignals, 1);

    signOut();
    EXPECT_THROW(service().watchStarredMessages(kChat1), chat::NoChatSession);
}

TEST_F(MessageViewsTest, ReplyThreadsAndTheirRootsAreCycleSafe) {
    db().insert(at(1));
    db().insert(reply(2, 1));
    db().insert(reply(3, 2));
    db().insert(reply(4, 1));
    db().insert(reply(5, 9));  // a sibling thread under a parent that is not stored
    // A cycle: 6 replies to 7 and 7 to 6.
    db().insert(reply(6, 7));
    db().insert(reply(7, 6));

    EXPECT_EQ(ids(service().getReplyThread(kChat1, testId('m', 1))), ids({1, 2, 3, 4}));
    EXPECT_EQ(ids(service().getReplyThread(kChat1, testId('m', 2))), ids({2, 3}));
    EXPECT_EQ(ids(service().getReplyThread(kChat1, testId('m', 6))), ids({6, 7}));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 3)), testId('m', 1));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 5)), testId('m', 9));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 6)), testId('m', 7));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 7)), testId('m', 6));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 42)), testId('m', 42));

    // A reply link that names another chat's message ends the chain at the reply: neither
    // the thread's root nor its rows come from that chat.
    db().insert(at(20, kChat2));
    db().insert(reply(21, 22));
    auto foreign = at(22, kChat2);
    foreign.replyToMessageId = testId('m', 20);
    db().insert(foreign);
    auto hostile = reply(23, 20);
    db().insert(hostile);
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 23)), testId('m', 23));
    EXPECT_EQ(ids(service().getReplyThread(kChat1, service().getThreadRootId(kChat1, testId('m', 23)))), ids({23}));
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 21)), testId('m', 21));
    // Asked from the open chat for a message of another one (the hostile reply's target),
    // the answer holds nothing of that chat: no thread, and the message is its own root.
    db().insert(reply(24, 20, kChat2));
    EXPECT_TRUE(service().getReplyThread(kChat1, testId('m', 20)).empty());
    EXPECT_EQ(service().getThreadRootId(kChat1, testId('m', 24)), testId('m', 24));
    EXPECT_EQ(ids(service().getReplyThread(kChat2, testId('m', 20))), ids({20, 22, 24}));

    // A deleted root answers nothing, though its replies live on.
    setDeleted(1);
    EXPECT_TRUE(service().getReplyThread(kChat1, testId('m', 1)).empty());
    EXPECT_TRUE(service().getReplyThread(kChat1, testId('m', 42)).empty());
}

TEST_F(MessageViewsTest, MediaComesInPagesOf500NewestFirst) {
    db().transaction([&] {
        for (int n = 1; n <= 1100; ++n) {
            auto m = at(n);
            m.type = n % 2 ? QStringLiteral("image") : QStringLiteral("video");
            db().insert(m);
        }
    });
    auto doc = at(2000);
    doc.type = QStringLiteral("document");
    db().insert(doc);
    auto starredVideo = at(3000);
    starredVideo.type = QStringLiteral("video");
    starredVideo.isStarred = true;
    db().insert(starredVideo);

    const QStringList media = {"image", "video"};
    const auto first = service().getMediaMessagesForChat(kChat1, media);
    const auto second = service().getMediaMessagesForChat(kChat1, media, 500);
    const auto third = service().getMediaMessagesForChat(kChat1, media, 1000);
    ASSERT_EQ(first.size(), 500u);
    ASSERT_EQ(second.size(), 500u);
    EXPECT_EQ(third.size(), 101u);
    EXPECT_EQ(first.front().id, testId('m', 3000));
    EXPECT_EQ(second.front().id, testId('m', 601));  // the 501st newest, after 3000 and 1100..602
    EXPECT_EQ(second.back().id, testId('m', 102));   // the 1000th
    EXPECT_EQ(ids(service().getMediaMessagesForChat(kChat1, {"document"})), ids({2000}));
    EXPECT_TRUE(service().getMediaMessagesForChat(kChat1, {}).empty());
    EXPECT_EQ(ids(service().getStarredMediaMessagesForChat(kChat1)), ids({3000}));
}

TEST_F(MessageViewsTest, SearchPassesItsFiltersThrough) {
    auto hit = at(1);
    hit.content = QStringLiteral("the school trip");
    db().insert(hit);
    db().insert(at(2, kChat2));
    const chat::MessageSearch inChat{.chatId = kChat1};
    EXPECT_EQ(ids(run(service().searchMessages(QStringLiteral("  trip "), inChat))), ids({1}));
    EXPECT_TRUE(run(service().searchMessages(std::nullopt, inChat)).empty());
}

TEST_F(MessageViewsTest, ReconciliationQueriesChooseTheirRows) {
    const auto now = core::DateTime::now();
    struct Row {
        int n;
        const char* sender;
        const char* type;
        const char* status;
        qint64 ageSeconds;
        bool deleted = false;
    };
    const QString me = kOwnerA;
    const Row rows[] = {
        {1, "me", "text", "sent", 100},           {2, "me", "image", "delivered", 200},
        {3, "me", "text", "read", 300},           {4, "peer", "text", "delivered", 400},
        {5, "peer", "text", "delivered", 259200},  // exactly three days ago: too old
        {6, "peer", "image", "delivered", 500},   {7, "peer", "text", "delivered", 600, true},
    };
    for (const auto& r : rows) {
        auto m = message(r.n, kChat1, QString(r.sender) == "me" ? me : kOwnerB);
        m.type = QString(r.type);
        m.status = QString(r.status);
        m.createdAt = now.addSeconds(-r.ageSeconds);
        m.isDeleted = r.deleted;
        db().insert(m);
    }
    EXPECT_EQ(ids(service().getSentMessagesNeedingStatusUpdate(me)), ids({1, 2}));
    EXPECT_EQ(service().getRecentReceivedTextMessageIds(me), ids({4}));

    struct Stale {
        int n;
        std::optional<QString> content;
        bool encrypted;
        const char* type;
        bool expected;
    };
    const Stale stale[] = {
        {11, std::nullopt, true, "text", true},
        {12, QString(), true, "text", true},
        {13, QString(QChar(0xE000)), true, "image", true},
        {14, QString("🔐 Message encrypted - refresh keys needed"), true, "text", true},
        {15, QString("readable"), true, "text", false},
        {16, QString(), false, "text", false},
        {17, QString(), true, "reaction", false},
    };
    QStringList expected;
    for (const auto& s : stale) {
        auto m = message(s.n, kChat2);
        m.content = chat::Value<QString>::of(s.content);
        m.isEncrypted = s.encrypted;
        m.type = QString(s.type);
        m.createdAt = now.addSeconds(-s.n);
        db().insert(m);
        if (s.expected) expected << m.id.value().value();
    }
    EXPECT_EQ(ids(service().findStaleEncryptedMessagesForRetry(kChat2)), expected);
}

// The sync asks for the newest few of a large account's own messages: a limit gives the
// head of the whole list in its order (by instant, whatever form the stored times take).
TEST_F(MessageViewsTest, ALimitGivesTheNewestSentMessagesAwaitingAStatusInOrder) {
    const QString me = kOwnerA;
    for (int n = 1; n <= 40; ++n) {
        // Inserted out of time order; every third time in the local form, every fifth row
        // someone else's or already read.
        auto m = message(n, n % 2 ? kChat1 : kChat2, n % 5 == 0 ? kOwnerB : me);
        const int minute = (n * 17) % 40;
        m.createdAt = n % 3 ? core::DateTime::utc(2025, 2, 1, 12, minute)
                            : core::DateTime::utc(2025, 2, 1, 12, minute).toLocal();
        m.status = QString(n % 7 == 0 ? "read" : n % 2 ? "sent" : "delivered");
        db().insert(m);
    }
    const std::vector<chat::Message> all = service().getSentMessagesNeedingStatusUpdate(me);
    ASSERT_GT(all.size(), 10u);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_FALSE(all[i - 1].createdAt.isBefore(all[i].createdAt)) << i;
    EXPECT_EQ(ids(service().getSentMessagesNeedingStatusUpdate(me, 10)), ids(all).mid(0, 10));
}

// The sync's newest own messages awaiting a status are read through an index in their
// order: no sort of every own message.
TEST_F(MessageViewsTest, TheSyncsNewestOwnRowsAreServedByAnIndexWithoutASort) {
    QString detail;
    for (const auto& row : db().select("EXPLAIN QUERY PLAN " + chat::MessageViews::sentNeedingStatusSql(), {kOwnerA, 500})) {
        detail += row.value("detail").toText() + "\n";
    }
    SCOPED_TRACE(detail.toStdString());
    EXPECT_TRUE(detail.contains("USING INDEX idx_messages_sender_instant"));
    EXPECT_FALSE(detail.contains("TEMP B-TREE"));
}

// Opening a reply thread, the search's sender picker, the media tabs, a chat's reply counts
// and its announcements read through their own indexes: the rows of the answer, never every
// row of a large chat.
TEST_F(MessageViewsTest, TheReplyThreadTheLinksTextsTheMediaAndTheSendersAreServedByTheirIndexes) {
    struct Case {
        const char* name;
        QString sql;
        chat::sqlite::SqlParams params;
        QStringList wanted;
    };
    const Case cases[] = {
        {"one parent's replies", chat::MessageViews::repliesSql(), {kChat1, testId('m', 1)},
         {"USING INDEX idx_messages_reply_to (reply_to_message_id=? AND conversation_id=? AND is_deleted=?)"}},
        {"the texts the links tab reads", chat::MessageViews::chatTextsSql(), {kChat1},
         {"USING INDEX idx_messages_conversation_instant (conversation_id=? AND is_deleted=?)"}},
        {"one media type's newest rows", chat::MessageViews::chatMediaSql(), {kChat1, QStringLiteral("image")},
         {"USING INDEX idx_messages_conversation_media (conversation_id=? AND type=? AND is_deleted=?)"}},
        {"the parents the replies answer", chat::MessageViews::replyParentsSql(), {kChat1},
         {"USING INDEX idx_messages_conversation_replies (conversation_id=? AND is_deleted=?)"}},
        {"the announcements", chat::MessageViews::announcementsSql(), {kChat1},
         {"USING INDEX idx_messages_conversation_announcements (conversation_id=? AND is_deleted=?)"}},
        {"the senders, one seek each", chat::MessageQueries::distinctSendersSql(), {kChat1},
         {"USING COVERING INDEX idx_messages_conversation_senders (conversation_id=?)",
          "USING COVERING INDEX idx_messages_conversation_senders (conversation_id=? AND sender_id>?)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString plan;
        for (const auto& row : db().select("EXPLAIN QUERY PLAN " + c.sql, c.params)) plan += row.value("detail").toText() + "\n";
        SCOPED_TRACE(plan.toStdString());
        for (const QString& step : c.wanted) EXPECT_TRUE(plan.contains(step)) << step.toStdString();
        EXPECT_FALSE(plan.contains("SCAN messages"));
        EXPECT_FALSE(plan.contains("TEMP B-TREE"));
    }
}

// The edit catch-up runs on every sync pass: it seeks the recent end of the type's index
// instead of reading every text of a large account, and still finds a recent row whose
// stored text is dated a day earlier in its own zone.
TEST_F(MessageViewsTest, RecentReceivedTextsSeekTheRecentEndOfTheIndexInEveryStoredForm) {
    clock.clock.advance(16 * 3600 * 1000);  // now 02:00 UTC, so a row at -12:00 falls on the day before
    const qint64 sinceMs = core::DateTime::nowUtc().addSeconds(-259200).millisecondsSinceEpoch();
    const auto text = [](qint64 ms, int offsetHours) {
        const QString local = QDateTime::fromMSecsSinceEpoch(ms + offsetHours * 3600000LL, QTimeZone::utc())
                                  .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        if (offsetHours == 0) return local + QStringLiteral("Z");
        return local + QStringLiteral(" %1%2:00").arg(offsetHours < 0 ? "-" : "+").arg(std::abs(offsetHours), 2, 10, QChar('0'));
    };
    struct Row { int n; qint64 afterBoundMs; int offsetHours; };
    const Row rows[] = {
        {1, 60000, -12}, {2, 120000, 14}, {3, -60000, 0}, {4, 2 * 86400000LL, 0}, {5, -60000, -12}, {6, 180000, 1},
    };
    for (const Row& r : rows) {
        db().insert(message(r.n, kChat1, kOwnerB));
        db().execute("UPDATE messages SET created_at = ? WHERE id = ?", {text(sinceMs + r.afterBoundMs, r.offsetHours), testId('m', r.n)});
    }
    EXPECT_EQ(service().getRecentReceivedTextMessageIds(kOwnerA), ids({4, 6, 2, 1}));

    QString plan;
    for (const auto& row : db().select("EXPLAIN QUERY PLAN " + chat::MessageViews::recentReceivedTextsSql(),
                                       {kOwnerA, QStringLiteral("2025-02-26"), QStringLiteral("2025-02-27")})) {
        plan += row.value("detail").toText() + "\n";
    }
    SCOPED_TRACE(plan.toStdString());
    EXPECT_TRUE(plan.contains("USING INDEX idx_messages_type (type=? AND created_at>?)"));
}

// The list is kept between reads: a read after writes on this connection reads the rows
// written alone, and answers as a whole read would; anything the kept list cannot answer
// alone (another connection, a rollback after a read inside a transaction, a change to a
// row of a full list, more rows than a list holds, a change of user) reads it whole.
TEST_F(MessageViewsTest, RecentReceivedTextsKeptBetweenReadsAnswerAsAWholeRead) {
    const QString me = kOwnerA;
    int next = 0;
    int newest = 0;
    const auto received = [&](qint64 ageSeconds, const QString& sender = kOwnerB, const char* type = "text") {
        auto m = message(++next, kChat1, sender);
        m.type = QString(type);
        m.createdAt = core::DateTime::nowUtc().addSeconds(-ageSeconds);
        db().insert(m);
        return next;
    };
    const auto wholeRead = [&](const QString& user) {
        const core::DateTime since = core::DateTime::nowUtc().addSeconds(-259200);
        QStringList out;
        for (const auto& r : db().select(chat::MessageViews::recentReceivedTextsSql(),
                                         {user, since.addSeconds(-86400).toIso8601String().left(10), chat::toSqlValue(since)})) {
            out << r.at(0).toText();
        }
        return out;
    };
    const auto many = [&](int count, qint64 ageSeconds) {
        db().transaction([&] {
            for (int i = 0; i < count; ++i) received(ageSeconds);
        });
    };
    for (int age : {600, 300, 900}) received(age);
    EXPECT_EQ(service().getRecentReceivedTextMessageIds(me), wholeRead(me));

    struct Case {
        const char* what;
        std::function<void()> write;
        bool readsWhole;
        const char* user = nullptr;
    };
    const Case cases[] = {
        {"nothing written", [] {}, false},
        {"a received text", [&] { received(60); }, false},
        {"one of the same instant", [&] { received(60); }, false},
        {"an own text", [&] { received(30, me); }, false},
        {"an image", [&] { received(30, kOwnerB, "image"); }, false},
        {"a kept row deleted", [&] { setDeleted(1); }, false},
        {"a kept row removed", [&] { db().execute("DELETE FROM messages WHERE id = ?", {testId('m', 2)}); }, false},
        {"a kept row moved before the bound", [&] {
             db().execute("UPDATE messages SET created_at = ? WHERE id = ?",
                          {chat::toSqlValue(core::DateTime::nowUtc().addSeconds(-300000)), testId('m', 3)});
         }, false},
        {"time passing a kept row", [&] {
             received(259000);
             service().getRecentReceivedTextMessageIds(me);
             clock.clock.advance(300 * 1000);
         }, false},
        {"the clock set back past a row left out", [&] {
             received(259300);
             service().getRecentReceivedTextMessageIds(me);
             clock.clock.setNowMicros(clock.clock.nowMicros() - 600 * 1000000LL);
         }, true},
        {"a write on another connection", [&] {
             chat::sqlite::Connection other(chat::ChatSession::current()->file());
             other.execute("UPDATE messages SET is_deleted = 1 WHERE id = ?", {testId('m', 4)});
         }, true},
        {"a rollback after a read inside the transaction", [&] {
             try {
                 db().transaction([&] {
                     received(10);
                     EXPECT_EQ(service().getRecentReceivedTextMessageIds(me), wholeRead(me));
                     throw std::runtime_error("rolled back");
                 });
             } catch (const std::runtime_error&) {
             }
         }, true},
        {"another user", [] {}, true, "another"},
        {"more rows than a list holds", [&] { many(chat::RecentReceivedTexts::kLimit + 1, 120); }, true},
        {"a newer row beyond a full list", [&] { newest = received(5); }, false},
        {"an older row beyond a full list", [&] { received(200000); }, false},
        {"a kept row of a full list deleted", [&] { setDeleted(newest); }, true},
        {"a page of rows", [&] { many(200, 1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString user = c.user ? QString(c.user) : me;
        c.write();
        const qint64 before = db().recentReceivedTextsWholeReads();
        EXPECT_EQ(service().getRecentReceivedTextMessageIds(user), wholeRead(user));
        EXPECT_EQ(db().recentReceivedTextsWholeReads() - before, c.readsWhole ? 1 : 0);
        if (c.user) service().getRecentReceivedTextMessageIds(me);
    }
}

// A failing statement gives an empty answer and a log line, never an error.
TEST_F(MessageViewsTest, ReconciliationQueriesNeverFail) {
    db().insert(message(1));
    db().execute("ALTER TABLE messages RENAME TO messages_elsewhere");
    struct Case {
        const char* logLine;
        std::function<bool()> answersEmpty;
    };
    const Case cases[] = {
        {"Error querying sent messages needing status update: ",
         [&] { return service().getSentMessagesNeedingStatusUpdate(kOwnerA).empty(); }},
        {"Error querying recent received text message ids: ",
         [&] { return service().getRecentReceivedTextMessageIds(kOwnerB).empty(); }},
        {"findStaleEncryptedMessagesForRetry: ",
         [&] { return service().findStaleEncryptedMessagesForRetry(kChat1).empty(); }},
    };
    for (const auto& c : cases) {
        logs.reset();
        EXPECT_TRUE(c.answersEmpty()) << c.logLine;
        EXPECT_TRUE(logs.contains(QString(c.logLine) + "SqliteException(1): no such table: messages")) << logs.texts().join("\n").toStdString();
    }
    db().execute("ALTER TABLE messages_elsewhere RENAME TO messages");
    signOut();
    for (const auto& c : cases) EXPECT_TRUE(c.answersEmpty()) << c.logLine;
}

}  // namespace
}  // namespace velm::test
