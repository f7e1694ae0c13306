/*
 * Tests three clean-up paths of the message service: the pending queue kept in preferences, the
 * purge of placeholder rows, and the drain of failed background inserts. The first fixture writes
 * queue entries as JSON, lets initialize() work through them, and compares what is left in the
 * queue with what is in the database. The second scripts both ends of the drain: a transport that
 * serves rows by id and an ingest whose outcome depends on the id, both recording the ids they
 * meet. Preferences and script have to be set before the service call under test, because the
 * assertions compare the state it leaves behind.
 */
#include "tests/velm_chat/services/messaging/messaging_fixture.h"

#include "platform/preferences.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/inbound/incoming_result.h"
#include "velm_chat/services/messaging/pending_message_queue.h"

#include <QUrlQuery>

using namespace velm;
using namespace velm::test;

namespace {

class MessageServiceRecovery : public MessagingTest {
protected:
    // Reads the JSON array under kKey, appends one entry and writes the array back, so repeated
    // calls in a test build up one list in call order. A missing value counts as an empty array.
    void queue(const QString& id, const QString& type, std::optional<QString> owner, bool withConversation = true,
               const QString& timestamp = "2025-02-28T09:30:00") {
        chat::PendingQueueEntry entry;
        entry.messageId = id;
        entry.conversationId = withConversation ? kChat1 : QString();
        entry.type = type;
        entry.content = "content of " + id;
        entry.timestamp = timestamp;
        entry.ownerId = owner;
        QJsonObject json = chat::pending_message_queue::toJson(entry);
        // The key is removed rather than left as an empty string, so the service meets an entry in
        // which the field is truly absent.
        if (!withConversation) json.remove("conversationId");
        const auto stored = platform::Preferences::instance().getString(chat::pending_message_queue::kKey);
        QJsonArray list = stored ? QJsonDocument::fromJson(stored->toUtf8()).array() : QJsonArray{};
        list.append(json);
        platform::Preferences::instance().setString(chat::pending_message_queue::kKey,
                                                    QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    }
    QStringList queuedIds() {
        QStringList ids;
        for (const auto& e : chat::pending_message_queue::read()) ids << e["messageId"].toString();
        return ids;
    }
};

// Six entries go in. m1 and m5 become rows, m3 and temp_123 just leave the queue, and m2 and m4
// remain; those two are also the number in the log line checked at the end.
TEST_F(MessageServiceRecovery, OnlyTheSignedInAccountsEntriesAreStoredWithTheirRealType) {
    addMessage(3, kOwnerA, "sent");
    queue(testId('m', 1), "gif", kOwnerA);
    queue(testId('m', 2), "text", kOwnerB);                  // another account's message waits
    queue(testId('m', 3), "text", kOwnerA);                  // already stored
    queue("temp_123", "text", kOwnerA);                      // can never succeed
    queue(testId('m', 4), "text", kOwnerA, false);           // no conversation: stays
    queue(testId('m', 5), "contact", std::nullopt, true, "not a time");  // an entry of an older version
    make();
    // An empty array for any request keeps server rows out of the result, so what is stored
    // afterwards comes from the queue.
    transport->handler = [](const supabase::HttpRequest&) {
        return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
    };
    initialize();
    EXPECT_EQ(queuedIds(), (QStringList{testId('m', 2), testId('m', 4)}));
    const auto gif = chat::DatabaseService::instance().getMessageById(testId('m', 1));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->type, "gif");
    EXPECT_EQ(gif->status, "failed");
    EXPECT_EQ(gif->content, "content of " + testId('m', 1));
    // The queued text "2025-02-28T09:30:00" has no offset, so it must come back as 09:30 local
    // time. The row keeps the time the message was written, not the time it was recovered.
    EXPECT_EQ(gif->createdAt, core::DateTime::local(2025, 2, 28, 9, 30));
    const auto contact = chat::DatabaseService::instance().getMessageById(testId('m', 5));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->type, "contact");
    EXPECT_FALSE(chat::DatabaseService::instance().getMessageById(testId('m', 2)).has_value());
    EXPECT_TRUE(logs.contains("RECOVERY: 2 messages still in queue — will retry next launch"));
}

// Row 1 matches by status and row 2 by its exact content. Row 3 only contains the sentence after
// "x ", so it must survive: the purge reports 2 and one row is left. A match on part of the text
// would delete real messages that quote it.
TEST_F(MessageServiceRecovery, PlaceholderRowsArePurged) {
    addMessage(1, kOwnerB, "sent");
    addMessage(2, kOwnerB, "sent");
    addMessage(3, kOwnerB, "sent");
    db().execute("UPDATE messages SET status = 'content_unavailable' WHERE id = ?", {testId('m', 1)});
    db().execute("UPDATE messages SET content = 'Message not available on this device' WHERE id = ?", {testId('m', 2)});
    db().execute("UPDATE messages SET content = 'x Message not available on this device' WHERE id = ?", {testId('m', 3)});
    make();
    EXPECT_EQ(run(service->purgeContentUnavailable()), 2);
    EXPECT_EQ(db().select("SELECT id FROM messages").size(), 1u);
}

// Entries of "bg_failed_inserts", a server that holds some of their rows and an ingest
// that answers as each message says.
class BgFailedInsertDrain : public MessagingTest {
protected:
    // What the scripted ingest does with a row. The last value reports success but writes nothing,
    // which makes the drain look in the database instead of relying on the result alone.
    enum class Ingest { stores, skips, throws, claimsWithoutRow };

    BgFailedInsertDrain() {
        transport->handler = [this](const supabase::HttpRequest& r) { return answerRequest(r); };
        make();
        // The ingest is set on the service object, so this has to come after make().
        service->setSyncRowIngest([this](QJsonObject row) { return ingest(std::move(row)); });
    }

    supabase::HttpResponse answerRequest(const supabase::HttpRequest& r) {
        if (!r.url.path().endsWith("/rest/v1/messages") || r.method != "GET") {
            return answer(QJsonObject{{"message", "unexpected"}}, 500);
        }
        const QString id = QUrlQuery(r.url).queryItemValue("id").mid(3);  // "eq." + id
        fetched << id;
        // The failure is checked before the server's holdings, so an id listed in both, as m7 is
        // below, gets a 503 and not its row. An id in neither list gets an empty array, which
        // means the server does not have it.
        if (failingFetch.contains(id)) return answer(QJsonObject{{"message", "upstream down"}}, 503);
        if (!onServer.contains(id)) return answer(QJsonArray{});
        return answer(QJsonArray{QJsonObject{{"id", id}, {"conversation_id", kChat1}, {"sender_id", kOwnerB}}});
    }
    static supabase::HttpResponse answer(const QJsonValue& body, int status = 200) {
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        return {status, {{"Content-Type", "application/json"}}, bytes};
    }

    QCoro::Task<chat::IncomingResult> ingest(QJsonObject row) {
        const QString id = row.value("id").toString();
        ingested << id;
        // Adds an entry while the drain is waiting for this ingest. A drain that simply wrote back
        // the list it started with would lose it.
        if (id == addWhileIngesting) queue({"c-late|" + id + "-late"});
        switch (behaviour.value(id, Ingest::stores)) {
        case Ingest::stores:
            db().insert(ChatDbFixture::message(numberOf(id), kChat1, kOwnerB));
            co_return chat::IncomingResult::ingested;
        case Ingest::skips:
            co_return chat::IncomingResult::skipped;
        case Ingest::throws:
            // The exception leaves through the coroutine and surfaces where the drain awaits the
            // result.
            throw std::runtime_error("decrypt exploded");
        case Ingest::claimsWithoutRow:
            co_return chat::IncomingResult::ingested;
        }
        co_return chat::IncomingResult::failed;
    }
    // Reads the last two characters as a decimal number, so the row inserted by the ingest gets
    // the id that the drain looks up. This holds for test numbers below 100.
    static int numberOf(const QString& id) { return id.right(2).toInt(); }

    // The list of account A, or the one under the key given.
    static void queue(const QStringList& entries, const QString& key = "bg_failed_inserts_" + kOwnerA) {
        auto& prefs = platform::Preferences::instance();
        // An update that returns its input unchanged serves as a read; the second update then
        // stores the old entries followed by the new ones.
        QStringList all = chat::preference_json::textList(prefs.update(key, [](const auto& v) { return v; }));
        all << entries;
        prefs.update(key, [all](const auto&) { return std::optional<QJsonValue>(chat::preference_json::listValue(all)); });
    }
    static QStringList queued(const QString& key = "bg_failed_inserts_" + kOwnerA) {
        return chat::preference_json::textList(platform::Preferences::instance().update(key, [](const auto& v) { return v; }));
    }

    QStringList onServer, failingFetch, fetched, ingested;
    QHash<QString, Ingest> behaviour;
    QString addWhileIngesting;
};

// Of the eleven entries, the three malformed ones, the stored m1, the missing m2, both for m3 and
// the skipped m4 leave. m5 throws, m6 has no row after its ingest and m7 cannot be fetched, so
// these three stay.
TEST_F(BgFailedInsertDrain, EachEntryIsSettledOnItsOwnAndOnlySettledEntriesLeave) {
    const QString m1 = testId('m', 1), m2 = testId('m', 2), m3 = testId('m', 3), m4 = testId('m', 4),
                  m5 = testId('m', 5), m6 = testId('m', 6), m7 = testId('m', 7);
    addMessage(1);  // already stored
    onServer = {m3, m4, m5, m6, m7};
    failingFetch = {m7};
    behaviour = {{m4, Ingest::skips}, {m5, Ingest::throws}, {m6, Ingest::claimsWithoutRow}};
    addWhileIngesting = m4;
    queue({kChat1 + "|", "|" + m3, "no separator", kChat1 + "|" + m1, kChat1 + "|" + m2, kChat1 + "|" + m3,
           kChat2 + "|" + m3, kChat1 + "|" + m4, kChat1 + "|" + m5, kChat1 + "|" + m6, kChat1 + "|" + m7});

    // Eight entries leave but the result is 2, so the returned number is not the number of entries
    // removed.
    EXPECT_EQ(run(service->drainBgFailedInserts()), 2);
    EXPECT_EQ(ingested, (QStringList{m3, m4, m5, m6})) << "a repeated message id is handled once";
    EXPECT_FALSE(fetched.contains(m1)) << "a stored message is not fetched";
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(m3).has_value());
    EXPECT_EQ(queued(), (QStringList{kChat1 + "|" + m5, kChat1 + "|" + m6, kChat1 + "|" + m7, "c-late|" + m4 + "-late"}))
        << "failed entries and one added during the drain stay";
    EXPECT_TRUE(logs.contains("BG_RECOVERY: " + m2.left(8) + "… not on server — dropping entry"));
    EXPECT_TRUE(logs.contains("… reported ingested but NOT in DB — keeping entry for next drain"));
    EXPECT_TRUE(logs.contains("… retry failed — keeping entry: "));
}

// Takes away one precondition at a time: first the queue is empty, then there is an entry but no
// user, then a user but no session. The entry must still be queued at the end.
TEST_F(BgFailedInsertDrain, NothingIsDrainedWithoutAUserAQueueOrASession) {
    EXPECT_EQ(run(service->drainBgFailedInserts()), 0);
    EXPECT_TRUE(fetched.isEmpty());

    const QString entry = kChat1 + "|" + testId('m', 3);
    queue({entry});
    user.reset();
    EXPECT_EQ(run(service->drainBgFailedInserts()), 0);
    EXPECT_TRUE(fetched.isEmpty());

    user = kOwnerA;
    onServer = {testId('m', 3)};
    signOut();
    EXPECT_EQ(run(service->drainBgFailedInserts()), 0);
    EXPECT_TRUE(ingested.isEmpty());
    EXPECT_EQ(queued(), QStringList{entry}) << "without a session the entry waits";
}

// Each account drains only its own list; an entry of the older installation-wide list is
// taken by the account whose database holds its conversation, the others wait for theirs.
TEST_F(BgFailedInsertDrain, AnAccountDrainsItsOwnListAndAdoptsOnlyItsOlderEntries) {
    const QString m3 = testId('m', 3), m4 = testId('m', 4), m5 = testId('m', 5);
    // The server holds m5 too, so its entry stays in the old list because of its conversation and
    // not because the row is missing.
    onServer = {m3, m4, m5};
    const QString ofB = "bg_failed_inserts_" + kOwnerB;
    queue({kChat1 + "|" + m3}, ofB);
    queue({kChat1 + "|" + m4, "c-elsewhere|" + m5}, "bg_failed_inserts");

    EXPECT_EQ(run(service->drainBgFailedInserts()), 1);
    EXPECT_EQ(ingested, QStringList{m4});
    EXPECT_EQ(queued(ofB), QStringList{kChat1 + "|" + m3}) << "B's entry waits for B";
    EXPECT_EQ(queued("bg_failed_inserts"), QStringList{"c-elsewhere|" + m5});
    EXPECT_TRUE(queued().isEmpty());
}

}  // namespace
