// The block cache over a scripted backend: what a load reads and how each scope answers,
// the local marks after a block or unblock, and a load that outlives its user.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/velm_chat/services/friendship/scripted_sign_in.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "tests/support/recording_notifications.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/inbound/inbound_hooks.h"
#include "velm_chat/services/friendship/version_notifier.h"

#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using namespace velm::test;

namespace {

// Each id is named for the flags its row carries in the first test. Later tests reuse the ids with
// other scopes, so the name says nothing there: the second test marks kAllBlocked with callsOnly
// and expects its messages to pass.
const QString kAllBlocked = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kMessagesOnly = QStringLiteral("44444444-4444-4444-8444-444444444444");
const QString kCallsOnly = QStringLiteral("55555555-5555-4555-8555-555555555555");
const QString kNeither = QStringLiteral("66666666-6666-4666-8666-666666666666");
const QString kNoFlags = QStringLiteral("77777777-7777-4777-8777-777777777777");

// Signs in kOwnerA against a fake transport. The cache and its version are reached through static
// calls, so they outlive a test's service object. Tests steer the backend by assigning rows and
// written, then ask the service and compare the cached answers.
class BlockServiceTest : public SessionUpkeepTest {
protected:
    BlockServiceTest() {
        run(supabase::SupabaseClient::initialize(QUrl("https://backend.test"), "anon", {transport, &secrets}));
        // Sign-in goes through the same transport, so serveRows() follows it here and again in the
        // account switch test. Reads after a sign-in then meet the scripted rows.
        signInScripted(*transport, kOwnerA, &clock.clock);
        serveRows();
    }
    ~BlockServiceTest() override {
        // The static cache would otherwise pass to the next test, where a mark made before any
        // load is expected to find no cache. Both calls run in the destructor body, while the
        // transport and the secrets given to the client still exist.
        BlockService::resetCacheForSignOut();
        supabase::SupabaseClient::dispose();
    }
    void serveRows() {
        // The lambda captures this and reads rows and written when a request is answered, so a
        // test can change them between calls without a new handler. It looks at the method alone:
        // a GET gets rows, a PATCH gets written, and anything else, such as the call that sets a
        // block, gets an empty array.
        transport->handler = [this](const supabase::HttpRequest& r) {
            ++served;
            if (r.method == "GET") return jsonAnswer(rows);
            return r.method == "PATCH" ? jsonAnswer(written) : jsonAnswer(QJsonArray{});
        };
    }
    // The counter is static, so tests compare it with a value taken earlier in the same test and
    // not with a fixed number.
    int version() const { return BlockService::blockCacheVersion().value(); }

    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    platform::InMemorySecureStore secrets;
    QJsonArray rows;
    // What an unblock's update answers: the rows it ended.
    QJsonArray written{QJsonObject{{"id", "b-1"}}};
    int served = 0;
    BlockService service;
};

TEST_F(BlockServiceTest, ALoadHoldsTheActiveBlocksAndEachScopeAnswersForItsOwn) {
    // Before a load nothing is blocked, and a block taken now makes no cache.
    const int before = version();
    BlockService::markBlockedLocally(kAllBlocked, BlockScope::all);
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked));
    EXPECT_EQ(version(), before);

    rows = {QJsonObject{{"blocked_id", kAllBlocked}, {"blocks_messages", true}, {"blocks_calls", true}},
            QJsonObject{{"blocked_id", kMessagesOnly}, {"blocks_messages", true}, {"blocks_calls", false}},
            QJsonObject{{"blocked_id", kCallsOnly}, {"blocks_messages", false}, {"blocks_calls", true}},
            QJsonObject{{"blocked_id", kNeither}, {"blocks_messages", false}, {"blocks_calls", false}},
            QJsonObject{{"blocked_id", kNoFlags}}};
    run(service.ensureCacheLoaded());
    // Five rows arrive in one load and move the version by one, not by five.
    EXPECT_EQ(version(), before + 1);
    ASSERT_EQ(transport->requests.size(), 2u);
    const QUrlQuery query(transport->requests.back().url);
    // The fake backend applies no filter, so these two checks are what shows that the load asks
    // for this user's own blocks and leaves out those with an unblocked_at.
    EXPECT_EQ(query.queryItemValue("blocker_id"), "eq." + kOwnerA);
    EXPECT_EQ(query.queryItemValue("unblocked_at"), "is.null");

    struct Case {
        QString id;
        bool any, messages, calls;
    };
    for (const Case& c : {Case{kAllBlocked, true, true, true}, Case{kMessagesOnly, true, true, false}, Case{kCallsOnly, true, false, true},
                          Case{kNeither, false, false, false},  // a row that covers nothing is no block
                          Case{kNoFlags, true, true, true},     // a missing flag counts as set
                          Case{kOwnerB, false, false, false}}) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(BlockService::isUserBlockedCached(c.id), c.any);
        EXPECT_EQ(BlockService::isMessagesBlockedCached(c.id), c.messages);
        EXPECT_EQ(BlockService::isCallsBlockedCached(c.id), c.calls);
    }

    // Loaded for this user: an unforced load asks nothing; a forced one reads again.
    run(service.ensureCacheLoaded());
    EXPECT_EQ(transport->requests.size(), 2u);
    // Emptying the rows shows that a forced load replaces the cache. If it merged, kAllBlocked
    // would still be blocked afterwards.
    rows = {};
    run(service.ensureCacheLoaded(true));
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked)) << "a block ended on another device";
}

TEST_F(BlockServiceTest, TheDevicesOwnBlocksAndUnblocksMoveTheCacheAndItsVersion) {
    // The load finds no rows but still creates an empty cache, which the local marks below need in
    // order to take hold.
    run(service.ensureCacheLoaded());
    const int loaded = version();
    BlockService::markBlockedLocally(kAllBlocked, BlockScope::callsOnly);
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
    EXPECT_FALSE(BlockService::isMessagesBlockedCached(kAllBlocked));
    EXPECT_EQ(version(), loaded + 1);

    // Unblocking someone the cache does not hold changes nothing a screen shows.
    written = {};
    // The update ended no row, yet the result is true because the cache holds no block for this
    // user. The same empty answer is refused in the scope test below, where the cache does hold
    // one.
    EXPECT_TRUE(run(service.unblockUser(kMessagesOnly)));
    EXPECT_EQ(version(), loaded + 1);
    written = {QJsonObject{{"id", "b-1"}}};
    EXPECT_TRUE(run(service.unblockUser(kAllBlocked)));
    EXPECT_EQ(transport->requests.back().method, "PATCH");
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked));
    // Counted from loaded, the mark added one, the unblock of a user not held added nothing, and
    // this unblock added one.
    EXPECT_EQ(version(), loaded + 2);

    // A refused unblock leaves the block in place.
    BlockService::markBlockedLocally(kAllBlocked, BlockScope::all);
    transport->handler = [](const supabase::HttpRequest&) {
        return jsonAnswer(QJsonObject{{"message", "permission denied"}}, 403);
    };
    EXPECT_FALSE(run(service.unblockUser(kAllBlocked)));
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
}

TEST_F(BlockServiceTest, LoadsUnderWayJoinAndOneThatOutlivesASignOutFillsNothing) {
    rows = {QJsonObject{{"blocked_id", kAllBlocked}}};
    transport->handler = {};  // hold every request
    // Started as pending tasks because run() would wait for an answer that is still held.
    PendingTask<void> first(service.ensureCacheLoaded());
    PendingTask<void> forced(service.ensureCacheLoaded(true));
    ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 1; }));

    // The reset must come before the answer is completed. The held answer carries a block of
    // kAllBlocked, so a load that ignored the reset would fill the cache and fail the check below.
    // The account stays signed in, so a changed user cannot be what hides the row.
    BlockService::resetCacheForSignOut();
    transport->held[0]->complete(jsonAnswer(rows));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(forced.wait());
    // Counted again at the end because the wait above stops as soon as one request is held and
    // would miss a second one sent later.
    EXPECT_EQ(transport->held.size(), 1u) << "the forced load joined the one under way";
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked)) << "the answer came for a cache that was reset";

    // The next load after the reset reads afresh.
    serveRows();
    run(service.ensureCacheLoaded());
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
}

TEST_F(BlockServiceTest, ABlockCarriesItsScopeAndAnUnblockThatEndedNothingIsRefused) {
    // Blocking marks the cache locally, and a mark without a loaded cache is dropped, so the load
    // comes first.
    run(service.ensureCacheLoaded());
    const std::size_t before = transport->requests.size();
    EXPECT_FALSE(run(service.blockUser(kOwnerA))) << "oneself";
    EXPECT_EQ(transport->requests.size(), before) << "asked nothing";

    struct Case {
        BlockScope scope;
        bool messages, calls;
        QString text;
    };
    // The same user is blocked three times without an unblock in between, so each later pass also
    // shows that a new scope replaces the old one: after messagesOnly, calls are no longer
    // covered.
    for (const Case& c : {Case{BlockScope::all, true, true, "BlockScope.all"},
                          Case{BlockScope::messagesOnly, true, false, "BlockScope.messagesOnly"},
                          Case{BlockScope::callsOnly, false, true, "BlockScope.callsOnly"}}) {
        SCOPED_TRACE(c.text.toStdString());
        ASSERT_TRUE(run(service.blockUser(kAllBlocked, c.scope)));
        const auto& sent = transport->requests.back();
        EXPECT_TRUE(sent.url.path().endsWith("/rpc/set_block"));
        const QJsonObject body = QJsonDocument::fromJson(sent.body).object();
        EXPECT_EQ(body.value("p_target").toString(), kAllBlocked);
        EXPECT_EQ(body.value("p_blocks_messages").toBool(), c.messages);
        EXPECT_EQ(body.value("p_blocks_calls").toBool(), c.calls);
        // The scripted rows are empty in this test, so the scope can come only from the mark the
        // successful block left in the cache.
        EXPECT_EQ(run(service.blockScope(kAllBlocked)), c.scope);
        EXPECT_EQ(BlockService::scopeText(c.scope), c.text);
    }

    // The server ended no block while the cache holds one: the block stands.
    written = {};
    EXPECT_FALSE(run(service.unblockUser(kAllBlocked)));
    // Selecting id makes the update return the rows it changed. That is how the service can tell
    // an unblock that ended a block from one that matched nothing.
    EXPECT_TRUE(QUrlQuery(transport->requests.back().url).queryItemValue("select") == "id");
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
    written = {QJsonObject{{"id", "b-1"}}};
    EXPECT_TRUE(run(service.unblockUser(kAllBlocked)));
    EXPECT_FALSE(run(service.isUserBlocked(kAllBlocked)));
}

TEST_F(BlockServiceTest, AnotherAccountsCacheAnswersNothingUntilItsOwnLoads) {
    rows = {QJsonObject{{"blocked_id", kAllBlocked}}};
    run(service.ensureCacheLoaded());
    ASSERT_TRUE(BlockService::isMessagesBlockedCached(kAllBlocked));

    // B signs in without a sign-out in between: A's blocks are not B's.
    signInScripted(*transport, kOwnerB, &clock.clock);
    serveRows();
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked));
    EXPECT_FALSE(BlockService::isMessagesBlockedCached(kAllBlocked));
    EXPECT_FALSE(BlockService::isCallsBlockedCached(kAllBlocked));
    rows = {QJsonObject{{"blocked_id", kMessagesOnly}, {"blocks_calls", false}}};
    // The question itself loads B's cache, with no explicit load before it. The row has no
    // blocks_messages, which counts as set, and blocks_calls is false, which gives messagesOnly.
    EXPECT_EQ(run(service.blockScope(kMessagesOnly)), BlockScope::messagesOnly) << "B's own cache loads";
    EXPECT_FALSE(run(service.isMessagesBlocked(kAllBlocked)));
    EXPECT_EQ(QUrlQuery(transport->requests.back().url).queryItemValue("blocker_id"), "eq." + kOwnerB);
}

TEST_F(BlockServiceTest, ASenderWhoseMessagesAreBlockedNotifiesNothing) {
    RecordingNotifications facility;
    const InboundHooks hooks = programInboundHooks();
    const auto notify = [&](const QString& sender) {
        // The message id is built from the sender, so the three calls have distinct ids and none
        // is held back as a repeat.
        return hooks.showGroupedNotification(IncomingNotification{kChat1, "hi", "m-" + sender, sender, "Someone"});
    };
    rows = {QJsonObject{{"blocked_id", kMessagesOnly}, {"blocks_calls", false}},
            QJsonObject{{"blocked_id", kCallsOnly}, {"blocks_messages", false}}};
    run(service.ensureCacheLoaded());

    EXPECT_EQ(notify(kMessagesOnly), std::nullopt);
    EXPECT_TRUE(facility.shown.isEmpty());
    EXPECT_TRUE(notify(kCallsOnly).has_value()) << "a block of calls alone lets messages through";
    EXPECT_TRUE(notify(kOwnerB).has_value());
    // Two senders got through with two notifications each, so 2 x 2 = 4. The blocked sender added
    // neither a message nor a summary.
    EXPECT_EQ(facility.shown.size(), 4) << "each message and its summary";
    EXPECT_EQ(facility.shown[0].title, "Someone");
    NotificationService::drop();
}

}  // namespace
