// The block cache over a scripted backend: what a load reads and how each scope answers,
// the local marks after a block or unblock, and a load that outlives its user.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/velm_chat/services/friendship/scripted_sign_in.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_chat/services/friendship/version_notifier.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using namespace velm::test;

namespace {

const QString kAllBlocked = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kMessagesOnly = QStringLiteral("44444444-4444-4444-8444-444444444444");
const QString kCallsOnly = QStringLiteral("55555555-5555-4555-8555-555555555555");
const QString kNeither = QStringLiteral("66666666-6666-4666-8666-666666666666");
const QString kNoFlags = QStringLiteral("77777777-7777-4777-8777-777777777777");

class BlockServiceTest : public SessionUpkeepTest {
protected:
    BlockServiceTest() {
        run(supabase::SupabaseClient::initialize(QUrl("https://backend.test"), "anon", {transport, &secrets}));
        signInScripted(*transport, kOwnerA, &clock.clock);
        serveRows();
    }
    ~BlockServiceTest() override {
        BlockService::resetCacheForSignOut();
        supabase::SupabaseClient::dispose();
    }
    void serveRows() {
        transport->handler = [this](const supabase::HttpRequest& r) {
            ++served;
            return r.method == "GET" ? jsonAnswer(rows) : jsonAnswer(QJsonArray{});
        };
    }
    int version() const { return BlockService::blockCacheVersion().value(); }

    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    platform::InMemorySecureStore secrets;
    QJsonArray rows;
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
    EXPECT_EQ(version(), before + 1);
    ASSERT_EQ(transport->requests.size(), 2u);
    const QUrlQuery query(transport->requests.back().url);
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
    rows = {};
    run(service.ensureCacheLoaded(true));
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked)) << "a block ended on another device";
}

TEST_F(BlockServiceTest, TheDevicesOwnBlocksAndUnblocksMoveTheCacheAndItsVersion) {
    run(service.ensureCacheLoaded());
    const int loaded = version();
    BlockService::markBlockedLocally(kAllBlocked, BlockScope::callsOnly);
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
    EXPECT_FALSE(BlockService::isMessagesBlockedCached(kAllBlocked));
    EXPECT_EQ(version(), loaded + 1);

    // Unblocking someone the cache does not hold changes nothing a screen shows.
    EXPECT_TRUE(run(service.unblockUser(kMessagesOnly)));
    EXPECT_EQ(version(), loaded + 1);
    EXPECT_TRUE(run(service.unblockUser(kAllBlocked)));
    EXPECT_EQ(transport->requests.back().method, "PATCH");
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked));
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
    PendingTask<void> first(service.ensureCacheLoaded());
    PendingTask<void> forced(service.ensureCacheLoaded(true));
    ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 1; }));

    BlockService::resetCacheForSignOut();
    transport->held[0]->complete(jsonAnswer(rows));
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(forced.wait());
    EXPECT_EQ(transport->held.size(), 1u) << "the forced load joined the one under way";
    EXPECT_FALSE(BlockService::isUserBlockedCached(kAllBlocked)) << "the answer came for a cache that was reset";

    // The next load after the reset reads afresh.
    serveRows();
    run(service.ensureCacheLoaded());
    EXPECT_TRUE(BlockService::isUserBlockedCached(kAllBlocked));
}

}  // namespace
