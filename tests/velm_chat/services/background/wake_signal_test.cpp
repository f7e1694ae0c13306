// The wake-up over the program's own background services, A's chat database and a backend
// client whose calls a fake transport answers: which wake-ups it skips (already handled, or
// the conversation taken by another), how many rows it fetches, and what a push that finds
// nothing, or names no conversation, leaves behind.
#include "velm_chat/services/background/wake_signal.h"

#include "platform/preferences.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/recording_notifications.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "velm_chat/services/background/background_prefs.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/push_message.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/notification_service.h"

#include <QJsonArray>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

class WakeSignalTest : public DeliveryTest {
protected:
    WakeSignalTest() {
        transport->handler = [this](const supabase::HttpRequest& r) { return serve(r); };
        const QString token = makeJwt({{"sub", kOwnerA}, {"exp", double(core::clock().nowMs() / 1000 + 3600)}});
        run(supabase::SupabaseClient::instance().auth().setSession(token, "refresh"));
        platform::Preferences& p = platform::Preferences::instance();
        p.setString("current_user_id", kOwnerA);
        p.setString("supabase_url", "https://backend.test");
        p.setString("supabase_anon_key", "anon");
        chat::wake_signal::resetLocks();
    }
    ~WakeSignalTest() override {
        chat::wake_signal::resetLocks();
        chat::NotificationService::drop();
    }

    supabase::HttpResponse serve(const supabase::HttpRequest& r) {
        const QString path = r.url.path();
        if (path.endsWith("/rpc/update_message_status_batch")) return promotedAll(r);
        if (path.endsWith("/messages")) return answer(serverRows);
        if (path.endsWith("/conversations")) {
            return answer(QJsonArray{QJsonObject{{"id", kChat1}, {"name", ""}, {"is_group", false},
                                                 {"participants", QJsonArray{}}}});
        }
        return answer(QJsonArray{});
    }
    static supabase::HttpResponse answer(const QJsonArray& body) {
        return {200, {{"Content-Type", "application/json"}}, QJsonDocument(body).toJson(QJsonDocument::Compact)};
    }
    void serveRows(int count, int first = 1) {
        serverRows = {};
        for (int n = first; n < first + count; ++n) {
            serverRows.append(QJsonObject{
                {"id", testId('m', n)},
                {"conversation_id", kChat1},
                {"sender_id", kOwnerB},
                {"content", QStringLiteral("message %1").arg(n)},
                {"message_type", "text"},
                {"is_encrypted", false},
                {"created_at", core::DateTime::fromMillisecondsSinceEpoch(1735000000000LL + n * 1000LL, true).toIso8601String()}});
        }
    }
    static chat::PushMessage push(QJsonObject data) {
        data.insert("type", "notification_trigger");
        if (!data.contains("senderId")) data.insert("senderId", kOwnerB);
        if (!data.contains("senderName")) data.insert("senderName", "Bob");
        chat::PushMessage message;
        message.data = std::move(data);
        return message;
    }
    QCoro::Task<> wake(QJsonObject data) { return chat::wake_signal::processWakeSignal(push(std::move(data)), services); }
    std::vector<supabase::HttpRequest> rowReads() const {
        std::vector<supabase::HttpRequest> out;
        for (const auto& r : transport->requests) {
            if (r.url.path().endsWith("/messages")) out.push_back(r);
        }
        return out;
    }
    QStringList pending() { return chat::background_prefs::list("pending_sync_conversations"); }

    RecordingNotifications notifications;
    // The program's own: only the transport and the popups' sink are the test's.
    std::shared_ptr<chat::BackgroundServices> services = chat::BackgroundServices::defaults();
    QJsonArray serverRows;
};

// A wake-up is handled once per message, once per edit time and once per rewrap: the lists
// are written only after its rows were stored.
TEST_F(WakeSignalTest, AHandledWakeUpIsSkippedAndAnEditIsHandledAgainForANewEditTime) {
    serveRows(1);
    struct Case {
        const char* name;
        QJsonObject push;
        bool fetched;
        const char* skipLine;
    };
    const QString m = testId('m', 1);
    const Case cases[] = {
        {"first", {{"conversationId", kChat1}, {"messageId", m}}, true, nullptr},
        {"again", {{"conversationId", kChat1}, {"messageId", m}}, false, "Duplicate message detected: "},
        {"edited at T", {{"conversationId", kChat1}, {"messageId", m}, {"messageEvent", "edited"}, {"editedAt", "T1"}}, true,
         nullptr},
        {"edited at T again",
         {{"conversationId", kChat1}, {"messageId", m}, {"messageEvent", "edited"}, {"editedAt", "T1"}},
         false,
         "BACKGROUND: Edit wake already processed: "},
        {"edited at a new T",
         {{"conversationId", kChat1}, {"messageId", m}, {"messageEvent", "edited"}, {"editedAt", "T2"}}, true, nullptr},
        {"rewrapped", {{"conversationId", kChat1}, {"messageId", m}, {"messageEvent", "rewrapped"}}, true, nullptr},
        {"rewrapped again",
         {{"conversationId", kChat1}, {"messageId", m}, {"messageEvent", "rewrapped"}},
         false,
         "BACKGROUND: Rewrap wake already processed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = rowReads().size();
        logs.reset();
        run(wake(c.push));
        EXPECT_EQ(rowReads().size() > before, c.fetched);
        if (c.skipLine) {
            EXPECT_TRUE(logs.contains(c.skipLine)) << logs.texts().join("\n").toStdString();
        }
    }
    EXPECT_EQ(chat::background_prefs::list("processed_message_ids"), QStringList{m});
    EXPECT_EQ(chat::background_prefs::list("processed_message_edit_ids"), (QStringList{m + "|T1", m + "|T2"}));
    EXPECT_EQ(chat::background_prefs::list("processed_rewrap_ids"), QStringList{m});
}

// The 101st handled id drops the oldest.
TEST_F(WakeSignalTest, TheHandledListKeepsTheNewestHundred) {
    for (int n = 1; n <= 100; ++n) {
        chat::background_prefs::append("processed_message_ids", QStringLiteral("old-%1").arg(n), false,
                                       chat::wake_signal::kProcessedKept);
    }
    serveRows(1);
    run(wake({{"conversationId", kChat1}, {"messageId", testId('m', 1)}}));

    const QStringList list = chat::background_prefs::list("processed_message_ids");
    ASSERT_EQ(list.size(), 100);
    EXPECT_EQ(list.first(), "old-2");
    EXPECT_EQ(list.last(), testId('m', 1));
}

// A second wake-up for a conversation whose sync still runs is dropped; one that finds the
// lock 30 s old takes the conversation over.
TEST_F(WakeSignalTest, AConversationTakenWithinThirtySecondsIsSkippedAndAnOlderLockIsTakenOver) {
    serveRows(1);
    transport->holdAt = 1;  // the first wake-up's row read waits
    auto first = wake({{"conversationId", kChat1}});
    ASSERT_TRUE(waitUntil([&] { return !transport->held.empty(); }));

    clock.clock.advance(29999);
    run(wake({{"conversationId", kChat1}}));
    EXPECT_TRUE(logs.contains("LOCK: Conversation " + kChat1 + " is being processed by another handler (29s ago) - skipping"));
    EXPECT_EQ(rowReads().size(), 1u);

    clock.clock.advance(1);
    run(wake({{"conversationId", kChat1}}));
    EXPECT_TRUE(logs.contains("STALE LOCK: Found old lock for " + kChat1 + " (30s ago) - will process anyway"));
    EXPECT_EQ(rowReads().size(), 2u);

    transport->held.front()->complete(answer(serverRows));
    run(std::move(first));
    EXPECT_TRUE(logs.contains("LOCK RELEASED: Conversation " + kChat1 + " unlocked"));
}

// At most 50 rows are asked for; a full batch says the rest waits for the next wake-up.
TEST_F(WakeSignalTest, AFullBatchOfFiftyIsCappedAndStored) {
    serveRows(50);
    run(wake({{"conversationId", kChat1}}));

    ASSERT_FALSE(rowReads().empty());
    EXPECT_EQ(QUrlQuery(rowReads().front().url).queryItemValue("limit"), "50");
    EXPECT_TRUE(logs.contains("BACKGROUND: Batch capped at 50 messages — remaining will be synced on next wake or app open"));
    EXPECT_TRUE(chat::DatabaseService::instance().getMessageById(testId('m', 50)).has_value());
}

// A sync that finds nothing queues the conversation and shows the generic line of the push's
// type under the push's name; a muted chat queues it and shows nothing.
TEST_F(WakeSignalTest, AnEmptySyncShowsTheFallbackOfItsTypeUnlessTheChatIsMuted) {
    struct Case {
        const char* type;
        bool muted;
        QString body;
    };
    const Case cases[] = {
        {"gif", false, "Bob: 🎞️ GIF"},
        {"poll", false, "Bob: New message"},
        {"text", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        notifications.shown.clear();
        clock.clock.advance(1000);
        chat::DatabaseService::instance().setChatMuted(kChat1, c.muted);
        run(wake({{"conversationId", kChat1}, {"messageType", c.type}}));

        EXPECT_EQ(pending(), QStringList{kChat1});
        QStringList shown;
        for (const auto& n : notifications.shown) {
            if (!n.isGroupSummary) shown << n.title + ": " + n.body;
        }
        EXPECT_EQ(shown, c.body.isEmpty() ? QStringList{} : QStringList{c.body});
    }
}

// The pair's chat holds the rows of both its direct conversations without saying which came
// from which: its newest row, here one of the first conversation, is no cursor for the second,
// whose woken message is older. The wake of the second asks from the recent window and stores
// that message in the pair's chat instead of falling back to a bare notification.
TEST_F(WakeSignalTest, ASecondConversationOfThePairIsNotAskedFromThePairsNewestRow) {
    const QString second = QStringLiteral("c0000000-0000-4000-8000-000000000003");
    const qint64 now = core::clock().nowMs();
    auto newer = ChatDbFixture::message(1, kChat1, kOwnerB);
    newer.serverTimestamp = core::DateTime::fromMillisecondsSinceEpoch(now - 60000, true);
    db().insert(newer);
    serverRows = QJsonArray{QJsonObject{
        {"id", testId('m', 2)},
        {"conversation_id", second},
        {"sender_id", kOwnerB},
        {"content", "in the second conversation"},
        {"message_type", "text"},
        {"is_encrypted", false},
        {"created_at", core::DateTime::fromMillisecondsSinceEpoch(now - 180000, true).toIso8601String()}}};
    transport->handler = [&](const supabase::HttpRequest& r) {
        const QString path = r.url.path();
        const QUrlQuery query(r.url);
        if (path.endsWith("/rpc/update_message_status_batch")) return promotedAll(r);
        if (path.endsWith("/rpc/get_or_create_direct_conversation")) {
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, '"' + kChat1.toUtf8() + '"'};
        }
        if (path.endsWith("/messages")) {
            // The rows at or after the asked time, as the server filters them.
            const QString since = query.queryItemValue("created_at", QUrl::FullyDecoded).mid(4);
            const QDateTime from = QDateTime::fromString(since, Qt::ISODateWithMs);
            QJsonArray rows;
            for (const QJsonValue& row : serverRows) {
                if (QDateTime::fromString(row["created_at"].toString(), Qt::ISODateWithMs) >= from) rows.append(row);
            }
            return answer(rows);
        }
        if (path.endsWith("/conversations") && !query.queryItemValue("select").contains("participants")) {
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}},
                                          R"({"is_group":false,"name":null,"avatar_url":null})"};
        }
        if (path.endsWith("/conversations")) {
            return answer(QJsonArray{QJsonObject{{"id", second}, {"name", ""}, {"is_group", false},
                                                 {"participants", QJsonArray{}}}});
        }
        if (path.endsWith("/participants")) {
            QJsonArray rows;
            for (const QString& id : {kOwnerA, kOwnerB}) {
                rows.append(QJsonObject{{"user_id", id}, {"left_at", QJsonValue()}, {"invite_status", "accepted"}});
            }
            return answer(rows);
        }
        return answer(QJsonArray{});
    };
    run(wake({{"conversationId", second}, {"messageId", testId('m', 2)}}));

    const auto stored = chat::DatabaseService::instance().getMessageById(testId('m', 2));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->conversationId, kChat1);
    EXPECT_TRUE(pending().isEmpty());
}

// A push that names no conversation has nothing to fetch or open: it fails to the handler's
// guard and shows nothing.
TEST_F(WakeSignalTest, AWakeUpWithoutAConversationFailsAndShowsNothing) {
    EXPECT_ANY_THROW(run(wake({})));
    EXPECT_TRUE(notifications.shown.isEmpty());
    EXPECT_TRUE(rowReads().empty());
    EXPECT_TRUE(pending().isEmpty());
}

}  // namespace
}  // namespace velm::test
