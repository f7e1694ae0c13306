// Which friends the live avatar channels follow: sorted, 60 to a channel, at most 8
// channels; the rest are left to the cursor catch-up.
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/inbound/inbound_hooks.h"
#include "velm_rodavuz/services/avatar_sync_service.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using velm::app::AvatarSyncService;

namespace {

QSet<QString> friends(int count) {
    QSet<QString> ids;
    for (int i = 0; i < count; ++i) ids.insert(QStringLiteral("f-%1").arg(i, 3, 10, QLatin1Char('0')));
    return ids;
}

TEST(AvatarSyncShards, FriendsAreFollowedSixtyToAChannelUpToEightChannels) {
    struct Case {
        int friends;
        std::vector<qsizetype> sizes;
    };
    for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{60, {60}}, Case{130, {60, 60, 10}},
                          Case{500, {60, 60, 60, 60, 60, 60, 60, 60}}}) {
        SCOPED_TRACE(c.friends);
        const auto shards = AvatarSyncService::shardsFor(friends(c.friends));
        std::vector<qsizetype> sizes;
        for (const QStringList& shard : shards) sizes.push_back(shard.size());
        EXPECT_EQ(sizes, c.sizes);
    }
    // In ascending text order, consecutive: the first 480 of 500, the last 20 left out.
    const auto shards = AvatarSyncService::shardsFor(friends(500));
    EXPECT_EQ(shards.front().front(), "f-000");
    EXPECT_EQ(shards[1].front(), "f-060");
    EXPECT_EQ(shards.back().back(), "f-479");
}

// An incoming message's sender reaches the sync through the hook the service installs; a
// stranger is filtered out before any request.
TEST(AvatarSyncHooks, AnIncomingSendersPictureIsSyncedOnlyOnceTheServiceIsInitialized) {
    velm::test::TempDir dir;
    velm::test::LogCapture logs;
    velm::chat::senderAvatarSync() = nullptr;
    const velm::chat::InboundHooks hooks = velm::chat::programInboundHooks();
    hooks.syncSenderAvatar(QStringLiteral("stranger-1"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(logs.contains(QStringLiteral("👥 No friend avatars to sync")));

    AvatarSyncService::instance().initialize(nullptr);
    hooks.syncSenderAvatar(QStringLiteral("stranger-1"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(logs.contains(QStringLiteral("👥 No friend avatars to sync (filtered 1 non-friend(s))")));
    velm::chat::senderAvatarSync() = nullptr;
}

}  // namespace
