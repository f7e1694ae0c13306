// A new device of an account, signed in before it holds the account's key, receives texts;
// then it is linked from the device that holds the key. Every text is readable there
// afterwards, none kept as the placeholder. The new device's sync is held as the shell holds
// it for a device without its key, and lifted once linked. Two accounts through the local
// backend, each with the whole messaging stack the program builds.
#include "tests/backend/chat/link_device.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_chat/utils/log_store.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::LinkDevice;
using test::MessagingDevice;
using test::newId;
using test::PendingTask;
using test::runTask;
using test::waitUntil;

namespace {

const QString kPlaceholder = QStringLiteral("🔐 Message encrypted - refresh keys needed");

class LinkedDeviceRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

TEST_F(LinkedDeviceRoad, TextsThatArrivedBeforeTheLinkAreReadableAfterIt) {
    const BackendUser a = backend.signUp("LinkSender");
    const BackendUser b = backend.signUp("LinkReader");
    const QStringList ids{newId(), newId()};
    const QStringList texts{QStringLiteral("before the link"), QStringLiteral("still before it")};
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        // The first device makes the account's key; the new one signs in without it.
        LinkDevice holder(backend, b);
        ASSERT_EQ(runTask(holder.encryption()->resolveIdentityState(b.id)), IdentityState::virginAccount);
        LinkDevice linking(backend, b);
        SyncPreventionManager::blockSyncForUser(b.id);
        MessagingDevice device(backend, b, "LinkReader", MessagingDevice::WithoutKey{});
        device.goOnline();
        bStage = 1;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 3 * kLiveMs));
        ASSERT_TRUE(waitUntil([&] { return device.message(ids[0]) && device.message(ids[1]); }, 2 * kLiveMs))
            << "both texts are stored before the link";
        EXPECT_EQ(device.message(ids[1])->content, kPlaceholder) << "unreadable without the key";

        const ProvisioningOffer offer = runTask(linking.linking->createOffer("windows", b.id));
        PendingTask<ProvisioningResult> received(linking.linking->awaitEnvelope(offer));
        ASSERT_TRUE(waitUntil([&] { return linking.linking->phase() == ProvisioningPhase::awaitingScan; }, kLiveMs));
        PendingTask<QString> begun(holder.linking->beginLink(DeviceProvisioningService::parseLinkUri(offer.toUri()), b.id));
        ASSERT_TRUE(begun.wait(kLiveMs));
        ASSERT_TRUE(received.wait(kLiveMs));
        ASSERT_TRUE(received.value().success) << received.value().debugText().toStdString();
        // The linked key is this device's: its messaging reads the same store.
        for (const QString& entry : runTask(linking.keys.keys())) {
            runTask(device.keyStore.write(entry, runTask(linking.keys.read(entry)).value_or(QString())));
        }
        SyncPreventionManager::unblockSyncForUser(b.id);

        for (int i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(waitUntil([&] { return device.message(ids[i])->content == texts[i]; }, kLiveMs))
                << device.message(ids[i])->content.value_or("").toStdString();
        }
        EXPECT_EQ(test::storedFrom(a.id), ids) << "each once, in order";
        bStage = 2;
    };

    auto deviceA = [&] {
        MessagingDevice device(backend, a, "LinkSender");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, 3 * kLiveMs));
        const QString conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        for (int i = 0; i < ids.size(); ++i) {
            MessageService::SendOptions options;
            options.providedMessageId = ids[i];
            EXPECT_TRUE(runTask(device.service->sendMessage(texts[i], conversation, options)));
        }
        aStage = 1;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, 8 * kLiveMs));
    };

    test::runOnThreads({deviceB, deviceA});
    EXPECT_EQ(bStage.load(), 2);
}

}  // namespace
