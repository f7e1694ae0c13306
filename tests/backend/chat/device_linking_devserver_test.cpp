/*
 * Moves an account's identity key from a device that holds it to a second device signed in to the
 * same account, both talking to the local backend. A run starts on the new device, which makes an
 * offer and then waits for the key; the device with the key begins the link from the offer's URI
 * or from its short code. With the URI the key follows directly, while the short code needs a
 * confirmation first. The tests check the outcome on both devices and in the server's answers,
 * then cover a swapped key, a foreign account, a cancelled start and the server's limits. The
 * fixture does the shared setup, and its waiting task must be finished or cancelled before a test
 * ends.
 */
#include "platform/secure_store.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/link_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/task_runner.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/identity/device_provisioning_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/provisioning_limits.h"
#include "velm_chat/services/identity/supabase_device_registry_backend.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using velm::test::PendingTask;
using velm::test::LinkDevice;
using velm::test::runTask;
using velm::test::waitUntil;

namespace {

// Upper bound in milliseconds for one wait on a linking step, not for a whole run. It is passed
// anew to each wait, so a test with several steps may take a multiple of it.
constexpr int kLinkMs = 25000;

// Turns the outcome of a call into text, so that a test can compare the exact sentence a user
// would see. Handlers are tried in order, so StateError comes before the general one; any other
// exception gets the prefix "other: " and cannot pass for an expected sentence. A call that
// returns normally gives "no error".
QString sentenceOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const StateError& e) {
        return QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

class LinkingOnDevserver : public ::testing::Test {
protected:
    // An account with its key on one device, and a second device signed in without it.
    void SetUp() override {
        account = backend.signUp("Linker");
        existing = std::make_unique<LinkDevice>(backend, account);
        // This first resolve is what gives the existing device its identity key, and the state it
        // returns proves that the account had none before. The second device is built afterwards
        // and never resolved here, so it starts without the key.
        ASSERT_EQ(runTask(existing->encryption()->resolveIdentityState(account.id)), IdentityState::virginAccount);
        fresh = std::make_unique<LinkDevice>(backend, account);
    }

    QString publishedKey() {
        const auto rows = backend.send("GET", "/rest/v1/user_public_keys?select=public_key&is_active=eq.true&user_id=eq." +
                                                  account.id, {}, {}, account.accessToken);
        // With no active key the array is empty, at(0) is undefined and the result is an empty
        // string, so a comparison with a real key fails instead of crashing.
        return rows.json.toArray().at(0)["public_key"].toString();
    }

    test::BackendResponse rpc(const test::BackendUser& user, const QString& name, const QJsonObject& args) {
        // Calls the server's procedure directly under the given user's token. This goes round the
        // checks in the linking service, so a refusal seen here is the server's own.
        return backend.send("POST", "/rest/v1/rpc/" + name, QJsonDocument(args).toJson(QJsonDocument::Compact), {},
                            user.accessToken);
    }

    // The new device's offer and its wait for the key, started.
    std::pair<ProvisioningOffer, std::unique_ptr<PendingTask<ProvisioningResult>>> offer() {
        const ProvisioningOffer made = runTask(fresh->linking->createOffer("windows", account.id));
        // The wait is started but not run to its end: it finishes only when the key arrives or the
        // run is cancelled. The caller owns the task and decides when to wait for it.
        auto result = std::make_unique<PendingTask<ProvisioningResult>>(fresh->linking->awaitEnvelope(made));
        // Handing the offer out only in this phase keeps a test from beginning the link before the
        // new device is waiting. It is an EXPECT because gtest's ASSERT macros cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(waitUntil([this] { return fresh->linking->phase() == ProvisioningPhase::awaitingScan; }, kLinkMs));
        return {made, std::move(result)};
    }

    test::TempDir dirs;
    test::LogCapture logs;
    test::PreferencesScope preferences;
    test::BackendClient backend;
    test::BackendUser account;
    // Both devices are declared after the directories, preferences and backend, so they are
    // destroyed before them.
    std::unique_ptr<LinkDevice> existing;
    std::unique_ptr<LinkDevice> fresh;
};

TEST_F(LinkingOnDevserver, AQrCodeMovesTheKeyAndTheNewDeviceReadsEarlierConversations) {
    const auto peer = backend.signUp("LinkPeer");
    LinkDevice peerDevice(backend, peer);
    ASSERT_EQ(runTask(peerDevice.encryption()->resolveIdentityState(peer.id)), IdentityState::virginAccount);
    const QString conversation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Sealed before the link, when only the existing device had the account's key. The new device
    // can read it later only if it received that same key, not a new one of its own.
    const auto earlier = runTask(peerDevice.encryption()->encryptMessage("Vor dem Verknüpfen", peer.id, account.id,
                                                                         conversation));

    auto run = offer();
    const ProvisioningOffer made = run.first;
    auto& result = run.second;
    EXPECT_EQ(made.rid().size(), 8);
    // The round trip through the URI stands in for scanning the QR code.
    const ProvisioningOffer scanned = DeviceProvisioningService::parseLinkUri(made.toUri());
    PendingTask<QString> begun(existing->linking->beginLink(scanned, account.id));
    ASSERT_TRUE(begun.wait(kLinkMs));
    EXPECT_EQ(begun.value().size(), 6);
    // No number has to be compared here, because the scanned code carried the new device's public
    // key; the typed code further down does need it.
    EXPECT_FALSE(existing->linking->needsConfirmation());
    ASSERT_TRUE(result->wait(kLinkMs));
    const ProvisioningResult linked = result->value();
    ASSERT_TRUE(linked.success) << linked.debugText().toStdString();
    EXPECT_TRUE(linked.hasHistoryTransferKey());
    EXPECT_EQ(fresh->linking->phase(), ProvisioningPhase::linked);
    EXPECT_FALSE(fresh->linking->holdsRunKey());
    // The existing device gets to this phase only after the new one has its result, so it is
    // waited for separately.
    ASSERT_TRUE(waitUntil([this] { return existing->linking->phase() == ProvisioningPhase::linked; }, kLinkMs));
    EXPECT_TRUE(existing->linking->peerAcknowledged());

    // G·d of the scalar now on the new device is the published key.
    const QString scalar = runTask(fresh->encryption()->exportIdentityScalarBase64(account.id)).value_or("");
    const auto point = crypto::p256::publicPointOf(*crypto::SecureBytes::fromBase64(scalar));
    ASSERT_TRUE(point);
    EXPECT_EQ(point->toBase64(), publishedKey());
    EXPECT_EQ(runTask(fresh->encryption()->decryptMessage(earlier, account.id, peer.id, conversation)),
              QStringLiteral("Vor dem Verknüpfen"));

    // The history transfer key is kept in the new device's key store under the account's id,
    // and nowhere in the clear: not on the existing device, not in preferences, not in the log.
    const auto kept = runTask(fresh->keys.read(historyTransferKeyEntry(account.id)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, *linked.historyTransferKey);
    EXPECT_EQ(crypto::SecureBytes::fromBase64(*kept)->size(), 32);
    for (const QString& entry : runTask(existing->keys.keys())) EXPECT_FALSE(entry.startsWith("history_transfer_key"));
    // Each value is wrapped in a JSON array so that a value of whatever type can be searched as
    // text, lists included.
    for (auto* store : {&preferences.sync, &preferences.async}) {
        for (const QString& key : store->keysWithPrefix({})) {
            EXPECT_FALSE(QJsonDocument(QJsonArray{*store->value(key)}).toJson().contains(kept->toUtf8())) << key.toStdString();
        }
    }
    EXPECT_FALSE(logs.contains(*kept));

    // The code is spent: on this device and on the server.
    EXPECT_TRUE(provisioning_limits::codeWasUsed(account.id, made.rid()));
    // The same scan a second time is refused with the sentence for a used code.
    EXPECT_EQ(sentenceOf([&] { runTask(existing->linking->beginLink(scanned, account.id)); }),
              "That code has already been used. Ask the other device to show a new one.");
    // Claims the code for a different device id and without the client's used-code record, so the
    // refusal shows that the server keeps its own.
    const auto reclaimed = rpc(account, "claim_device_link", {{"p_rid", made.rid()}, {"p_device_id", "another-device"}});
    EXPECT_GE(reclaimed.status, 400);
    EXPECT_TRUE(reclaimed.body.contains("velm_code=code_used")) << reclaimed.body.toStdString();
}

TEST_F(LinkingOnDevserver, ATypedCodeShowsTheSameNumberAndSendsNothingBeforeTheConfirmation) {
    auto run = offer();
    const ProvisioningOffer made = run.first;
    auto& result = run.second;
    // The bare code has eight characters and so no room for a public key. The existing device
    // cannot compare keys by itself, which is why the user has to compare the number on both
    // screens.
    PendingTask<QString> begun(existing->linking->beginLink(DeviceProvisioningService::parseLinkUri(made.rid()), account.id));
    ASSERT_TRUE(begun.wait(kLinkMs));
    const QString number = begun.value();
    EXPECT_TRUE(existing->linking->needsConfirmation());
    ASSERT_TRUE(waitUntil([this] { return fresh->linking->phase() == ProvisioningPhase::sasPending; }, kLinkMs));
    EXPECT_EQ(fresh->linking->confirmationCode(), number);
    // Nothing arrives while the user has not confirmed.
    EXPECT_FALSE(result->wait(1500));
    EXPECT_FALSE(runTask(fresh->encryption()->exportIdentityScalarBase64(account.id)));

    runTask(existing->linking->confirmAndSend());
    ASSERT_TRUE(result->wait(kLinkMs));
    ASSERT_TRUE(result->value().success) << result->value().debugText().toStdString();
    EXPECT_TRUE(runTask(fresh->encryption()->exportIdentityScalarBase64(account.id)));
    // The run ended with the first confirmation, so a second one has nothing left to send and is
    // refused.
    EXPECT_EQ(sentenceOf([&] { runTask(existing->linking->confirmAndSend()); }),
              "Linking stopped before it finished, so nothing was changed. Keep both screens open and try again.");
}

TEST_F(LinkingOnDevserver, AQrKeyThatDiffersFromTheRelayedOneIsRefusedBeforeAnythingIsSent) {
    auto run = offer();
    const ProvisioningOffer made = run.first;
    auto& result = run.second;
    // The scalar is 31 zero bytes followed by 7, which is a valid private key. Its public point is
    // therefore well formed, and the refusal comes from the mismatch and not from a malformed key.
    const auto forged = crypto::p256::publicPointOf(crypto::SecureBytes(QByteArray(31, '\0') + '\x07'));
    // Only the public key differs from the real offer; code, account, device and expiry stay the
    // same.
    const ProvisioningOffer swapped(made.rid(), made.userId(), made.deviceId(), forged->toBase64(), made.expiresAt());
    const ProvisioningOffer scanned = DeviceProvisioningService::parseLinkUri(swapped.toUri());
    EXPECT_EQ(sentenceOf([&] { runTask(existing->linking->beginLink(scanned, account.id)); }),
              "This code does not match the device that is showing it. Stop, and start again on the device you are "
              "adding.");
    EXPECT_EQ(existing->linking->phase(), ProvisioningPhase::idle);
    // The new device got no "ready": it is still waiting for a scan.
    EXPECT_EQ(fresh->linking->phase(), ProvisioningPhase::awaitingScan);
    EXPECT_FALSE(fresh->linking->confirmationCode());
    // Cancelling ends the pending wait with an unsuccessful result, not with an exception.
    runTask(fresh->linking->cancel());
    ASSERT_TRUE(result->wait(kLinkMs));
    EXPECT_FALSE(result->value().success);
}

TEST_F(LinkingOnDevserver, AnotherAccountCannotJoinOrUseTheRelayOrTheCodes) {
    auto run = offer();
    const ProvisioningOffer made = run.first;
    const auto stranger = backend.signUp("LinkStranger");
    LinkDevice hostile(backend, stranger);
    supabase::ChannelOptions options;
    // A private channel makes the server check the right to join, which is what this test is
    // about.
    options.isPrivate = true;
    auto channel = hostile.client->realtime().channel(DeviceProvisioningService::topicFor(account.id), options);
    std::optional<supabase::ChannelStatus> status;
    std::optional<QString> reason;
    channel->subscribe([&](supabase::ChannelStatus s, const std::optional<QString>& error) {
        // Keeps the first status only, so that a later one, such as from removing the channel,
        // cannot replace the answer to the join.
        if (!status) {
            status = s;
            reason = error;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return status.has_value(); }, kLinkMs));
    EXPECT_EQ(*status, supabase::ChannelStatus::channelError);
    EXPECT_TRUE(reason.value_or("").contains("Unauthorized")) << reason.value_or("").toStdString();
    runTask(hostile.client->realtime().removeChannel(channel));

    // Its own procedures act on its own account only: the account's live code is unknown to it.
    const auto claimed = rpc(stranger, "claim_device_link", {{"p_rid", made.rid()}, {"p_device_id", "x"}});
    EXPECT_TRUE(claimed.body.contains("velm_code=unknown_code")) << claimed.body.toStdString();
    // The starts are the server's alone: no client reads them.
    const auto rows = backend.send("GET", "/rest/v1/device_link_starts?select=rid", {}, {}, stranger.accessToken);
    EXPECT_GE(rows.status, 400);
    runTask(fresh->linking->cancel());
}

// Leaving the linking screen while the server records the start stops the run: no offer
// goes out and no key can arrive for a screen that is gone.
TEST_F(LinkingOnDevserver, LeavingWhileTheServerRecordsTheStartStopsTheRun) {
    PendingTask<ProvisioningOffer> making(fresh->linking->createOffer("windows", account.id));
    // The cancel below must fall between the request and its answer. Had the task already
    // finished, the test would prove nothing.
    ASSERT_FALSE(making.done()) << "the start is on its way to the server";
    runTask(fresh->linking->cancel());
    ASSERT_TRUE(making.wait(kLinkMs));
    EXPECT_NE(sentenceOf([&] { making.value(); }), "no error");
    EXPECT_EQ(fresh->linking->phase(), ProvisioningPhase::idle);
    EXPECT_FALSE(fresh->linking->confirmationCode());

    // A new offer afterwards works as ever.
    auto run = offer();
    EXPECT_EQ(fresh->linking->phase(), ProvisioningPhase::awaitingScan);
    runTask(fresh->linking->cancel());
}

TEST_F(LinkingOnDevserver, TheServerRefusesTheEleventhStartInAnHourAndAFullAccount) {
    // A client that skips its own counter still meets the server's.
    for (int i = 0; i < 10; ++i) {
        // Gives ten different codes of eight characters, A0BCDEFG to A9BCDEFG, so no start fails
        // as a repeat.
        QString rid = QStringLiteral("A%1BCDEFG").arg(i);
        ASSERT_LT(rpc(account, "begin_device_link", {{"p_rid", rid}}).status, 300) << i;
    }
    const auto eleventh = rpc(account, "begin_device_link", {{"p_rid", "ZZZZZZZZ"}});
    EXPECT_GE(eleventh.status, 400);
    EXPECT_TRUE(eleventh.body.contains("velm_code=too_many_starts")) << eleventh.body.toStdString();
    // The ten starts went straight to the server and not through this device's service, so the
    // sentence here comes from the server's refusal.
    EXPECT_EQ(sentenceOf([&] { runTask(fresh->linking->createOffer("windows", account.id)); }),
              "Too many linking attempts on this device in the last hour. Wait a while, then try again.");

    // Four devices on the account: a started code cannot be claimed.
    const auto other = backend.signUp("LinkFull");
    // Uses a second account, because the first has spent its starts for the hour. The code is
    // started before the devices are added, so that the claim is the step that meets the limit.
    ASSERT_LT(rpc(other, "begin_device_link", {{"p_rid", "K7M2XQ9P"}}).status, 300);
    for (int i = 0; i < 4; ++i) {
        const auto added = backend.send("POST", "/rest/v1/account_devices",
                                        QJsonDocument(QJsonObject{{"device_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                                  {"user_id", other.id},
                                                                  {"platform", "windows"}})
                                            .toJson(QJsonDocument::Compact),
                                        {}, other.accessToken);
        ASSERT_EQ(added.status, 201) << added.body.toStdString();
    }
    // The claim would add a fifth device to the four just inserted.
    const auto full = rpc(other, "claim_device_link", {{"p_rid", "K7M2XQ9P"}, {"p_device_id", "d"}});
    EXPECT_TRUE(full.body.contains("velm_code=device_limit")) << full.body.toStdString();
}

}  // namespace
