// A member invited to a group while the group talks: he joins through the conversation's
// invitation banner (the friendship service's acceptance, which the banner's Join calls),
// and every later message reaches him, live and by the catch-up after he was away. Two
// accounts through the local backend, each with the whole messaging stack the program builds.
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/utils/log_store.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::MessagingDevice;
using test::newId;
using test::runTask;
using test::waitUntil;

namespace {

class GroupInviteRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

// A makes a group with B invited and writes to it before B answers; B joins, then reads
// what A writes next while online and what A writes while B is signed out.
TEST_F(GroupInviteRoad, MessagesAfterJoiningFromTheBannerArriveLiveAndByCatchUp) {
    const BackendUser a = backend.signUp("InviteA");
    const BackendUser b = backend.signUp("InviteB");
    const QString beforeId = newId();
    const QString liveId = newId();
    const QString awayId = newId();
    QString group;
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    const auto text = [](MessagingDevice& device, const QString& id) {
        const auto row = device.message(id);
        return row ? row->content.value_or(QString()) : QString();
    };

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        MessagingDevice device(backend, b, "InviteB");
        device.goOnline();
        bStage = 1;
        // A wrote while the invitation was pending; B answers it from the conversation.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 3 * kLiveMs));
        FriendshipService friendships;
        runTask(friendships.acceptGroupInvite(group));
        bStage = 2;
        EXPECT_TRUE(waitUntil([&] { return text(device, liveId) == QStringLiteral("after you joined"); }, 3 * kLiveMs))
            << "live: " << text(device, liveId).toStdString();
        device.signOut();
        bStage = 3;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, 3 * kLiveMs));
        device.signInAgain();
        EXPECT_TRUE(waitUntil([&] { return text(device, awayId) == QStringLiteral("while you were away"); }, 3 * kLiveMs))
            << "by catch-up: " << text(device, awayId).toStdString();
        EXPECT_EQ(text(device, liveId), QStringLiteral("after you joined"));
        EXPECT_FALSE(logs.contains("OUT_PERIOD: Dropping group message " + liveId));
        EXPECT_FALSE(logs.contains("OUT_PERIOD: Dropping group message " + awayId));
        bStage = 4;
    };

    auto deviceA = [&] {
        MessagingDevice device(backend, a, "InviteA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        group = runTask(DatabaseService::instance().createGroupConversation(QStringLiteral("Invited"), {b.id})).id;
        MessageService::SendOptions before;
        before.providedMessageId = beforeId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("before you answered"), group, before)));
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, 3 * kLiveMs));
        MessageService::SendOptions live;
        live.providedMessageId = liveId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("after you joined"), group, live)));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 3; }, 4 * kLiveMs));
        MessageService::SendOptions away;
        away.providedMessageId = awayId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("while you were away"), group, away)));
        aStage = 2;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 4; }, 6 * kLiveMs));
    };

    test::runOnThreads({deviceB, deviceA});
    EXPECT_EQ(bStage.load(), 4);
}

}  // namespace
