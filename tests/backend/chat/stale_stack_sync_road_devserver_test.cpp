// A catch-up pass that a messaging stack started while nobody was signed in, and that wakes
// after the user signed out and in again on a new stack: the old stack, kept alive by what
// it still runs, stores nothing more, so its pass must not move the account's cursor past
// what it read. Two accounts through the local backend, each with the whole messaging stack
// the program builds.
#include "tests/backend/chat/two_device_road.h"
#include "tests/backend/http/new_id.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::AccountId;
using chat::ChatSession;

using StaleStackSyncRoad = TwoDeviceRoad;

TEST_F(StaleStackSyncRoad, APassOfADisposedStackLeavesWhatArrivedMeanwhileToTheNextStack) {
    const QString offlineId = newId();
    road("StaleWriter", "StaleReader", {newId(), "hello", offlineId, "while you were away"},
         [&](MessagingDevice& device, Road& r) {
             // Signed out for a moment: a pass starts and waits for a sign-in; the stack is
             // disposed but still held (as an ingest in flight holds it), and its session ends.
             *device.signedInFlag = false;
             const std::shared_ptr<chat::MessageService> old = device.service;
             PendingTask<bool> waiting(old->requestSync());
             old->dispose();
             device.service.reset();
             runTask(ChatSession::uninstall());
             r.readerStage.reach(2);
             ASSERT_TRUE(waitUntil([&] { return r.writerStage.value() >= 2; }, kLiveMs)) << "A wrote while B was away";

             // Signed in again while the old pass still waits: it wakes for the same account.
             runTask(ChatSession::install(AccountId(r.reader.id), chat::SessionOwner::host));
             *device.signedInFlag = true;
             ASSERT_TRUE(waiting.wait(2 * kLiveMs));
             EXPECT_FALSE(device.message(offlineId)) << "the disposed stack stored a row";

             device.build();
             device.goOnline();
             EXPECT_TRUE(runTask(device.service->requestSync()));
             ASSERT_TRUE(device.message(offlineId)) << "the text written while B was signed out was skipped for good";
             EXPECT_EQ(device.message(offlineId)->content, QStringLiteral("while you were away"));
         });
}

}  // namespace
}  // namespace velm::test
