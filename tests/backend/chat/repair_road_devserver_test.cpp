// An own message the recipient could not open is repaired in place: the recipient reports
// it, the sender encrypts the same text again over the same server row, and the
// recipient's placeholder becomes the text. A member who leaves a group is wrapped no later
// key epoch. Accounts through the local backend, each with the whole messaging stack the
// program builds.
#include "backend/devserver/pg_connection.h"
#include "tests/backend/chat/messaging_device.h"
#include "tests/backend/http/backend_client.h"
#include "tests/backend/http/local_server.h"
#include "tests/backend/http/new_id.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/messaging/peer_rekey_signals.h"
#include "platform/preferences.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/supabase_device_registry_backend.h"
#include "velm_chat/utils/log_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::kLiveMs;
using test::MessagingDevice;
using test::storedFrom;
using test::runTask;
using test::waitUntil;
using test::newId;

namespace {

const QString kPlaceholder = QStringLiteral("🔐 Message encrypted - refresh keys needed");

class RepairRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    devserver::PgConnection owner{test::LocalServer::ownerConninfo()};
};

// A's device holds a stale pairwise secret with B (as after B's key changed under it): A's
// second text reaches B as the placeholder. B reports it, A rewraps it in place, and B's
// placeholder becomes the text, under the same id, with nothing lost or doubled.
TEST_F(RepairRoad, ATextTheRecipientCouldNotOpenIsRewrappedInPlaceAndReadsThere) {
    const BackendUser a = backend.signUp("RepairA");
    const BackendUser b = backend.signUp("RepairB");
    const QString firstId = newId();
    const QString secondId = newId();
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    std::atomic<bool> sawPlaceholder{false};

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        MessagingDevice device(backend, b, "RepairB");
        device.goOnline();
        bStage = 1;
        ASSERT_TRUE(waitUntil([&] { return device.message(firstId).has_value(); }, kLiveMs));
        EXPECT_EQ(device.message(firstId)->content, QStringLiteral("first"));
        bStage = 2;
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto second = device.message(secondId);
                if (second && second->content == kPlaceholder) sawPlaceholder = true;
                return second && second->content == QStringLiteral("second");
            },
            3 * kLiveMs))
            << "B's copy: " << (device.message(secondId) ? device.message(secondId)->content.value_or("").toStdString() : "none");
        EXPECT_TRUE(logs.contains("📤 Reported decryption failure for message " + secondId));
        EXPECT_EQ(storedFrom(a.id), (QStringList{firstId, secondId}));
        bStage = 3;
        waitUntil([&] { return aStage >= 2; }, 2 * kLiveMs);
    };

    auto deviceA = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("a"));
        MessagingDevice device(backend, a, "RepairA");
        device.goOnline();
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, kLiveMs));
        const QString conversation = runTask(device.service->getOrCreateDirectConversation(b.id));
        MessageService::SendOptions first;
        first.providedMessageId = firstId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("first"), conversation, first)));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, kLiveMs));

        // The secret this device keeps for the conversation no longer matches B's.
        const QString stale = crypto::secureRandomBytes(32).toBase64();
        runTask(device.keyStore.write(encryption::sharedSecretEntry(a.id, conversation), stale));
        MessageService::SendOptions second;
        second.providedMessageId = secondId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("second"), conversation, second)));
        aStage = 1;

        EXPECT_TRUE(waitUntil([&] { return bStage >= 3; }, 4 * kLiveMs));
        // B can read the rewrapped row before this device has finished its own write.
        EXPECT_TRUE(waitUntil([&] { return logs.contains("🔐 TEXT REWRAP: completed in place for " + secondId); },
                              kLiveMs));
        ASSERT_TRUE(device.message(secondId));
        EXPECT_NE(device.message(secondId)->status, QStringLiteral("decryption_failed"));
        EXPECT_EQ(device.message(secondId)->content, QStringLiteral("second"));
        EXPECT_EQ(storedFrom(a.id), (QStringList{firstId, secondId}));
        aStage = 2;
    };

    test::runOnThreads({deviceB, deviceA});
    EXPECT_TRUE(sawPlaceholder.load()) << "B first stored the undecryptable placeholder";
    const auto rows = owner.exec("SELECT id FROM public.messages WHERE sender_id = $1 ORDER BY created_at", {a.id.toUtf8()}).rows;
    ASSERT_EQ(rows.size(), 2) << "the repair made no new message";
    EXPECT_EQ(QString::fromUtf8(*rows[1].first()), secondId);
}

// C leaves a group of three: A's device gets the server's signal and rotates the group for
// A and B, so the epochs after C's departure are wrapped for neither C nor anyone who left.
TEST_F(RepairRoad, AGroupMemberWhoLeavesIsWrappedNoLaterEpoch) {
    const BackendUser a = backend.signUp("LeaveA");
    const BackendUser b = backend.signUp("LeaveB");
    const BackendUser c = backend.signUp("LeaveC");
    // B and C publish their keys on devices of their own.
    test::runOnThreads({[&] { MessagingDevice device(backend, b, "LeaveB"); },
                        [&] { MessagingDevice device(backend, c, "LeaveC"); }});
    const QString group = newId();
    owner.exec("INSERT INTO public.conversations (id, is_group, created_by) VALUES ($1, true, $2)",
               {group.toUtf8(), a.id.toUtf8()});
    for (const QString& member : {a.id, b.id, c.id}) {
        owner.exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                   {group.toUtf8(), member.toUtf8()});
    }
    auto wrappedFor = [&](qint64 epoch) {
        QStringList users;
        for (const auto& row : owner.exec("SELECT target_user_id::text FROM public.group_key_wraps "
                                          "WHERE conversation_id = $1 AND epoch = $2 ORDER BY 1",
                                          {group.toUtf8(), QByteArray::number(epoch)})
                                   .rows) {
            users << QString::fromUtf8(*row.first());
        }
        return users;
    };
    auto latestEpoch = [&] {
        const auto rows = owner.exec("SELECT coalesce(max(epoch), 0) FROM public.group_encryption_epochs "
                                     "WHERE conversation_id = $1",
                                     {group.toUtf8()})
                              .rows;
        return rows.isEmpty() ? qint64(0) : QByteArray(*rows.first().first()).toLongLong();
    };

    test::LogCapture logs;
    MessagingDevice device(backend, a, "LeaveA");
    device.goOnline();
    EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("hello all"), group)));
    ASSERT_EQ(latestEpoch(), 1);
    QStringList all{a.id, b.id, c.id};
    all.sort();
    EXPECT_EQ(wrappedFor(1), all);

    const auto left = backend.send("PATCH", "/rest/v1/participants?conversation_id=eq." + group + "&user_id=eq." + c.id,
                                   QJsonDocument(QJsonObject{{"left_at", "now"}}).toJson(QJsonDocument::Compact), {},
                                   c.accessToken);
    ASSERT_LT(left.status, 300) << left.body.toStdString();
    ASSERT_TRUE(waitUntil([&] { return latestEpoch() >= 2; }, kLiveMs)) << "A rotated on C's departure";
    EXPECT_TRUE(waitUntil([&] { return logs.contains("reason=leave"); }, kLiveMs));
    for (qint64 epoch = 2; epoch <= latestEpoch(); ++epoch) {
        SCOPED_TRACE(epoch);
        EXPECT_FALSE(wrappedFor(epoch).contains(c.id));
        EXPECT_TRUE(wrappedFor(epoch).contains(b.id));
    }
    // A's next text goes out under the new epoch.
    EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("without C"), group)));
    const auto sent = owner.exec("SELECT encryption_epoch FROM public.messages WHERE conversation_id = $1 "
                                 "ORDER BY created_at DESC LIMIT 1",
                                 {group.toUtf8()})
                          .rows;
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_GE(QByteArray(*sent.first().first()).toLongLong(), 2);
}

// B signs out of his only device, signs in again and makes a new key while A and C are
// away; their devices come back having handled the server's re-key signal already, so A's
// notice and text go out under the epoch wrapped for B's old key. C reads the group as it
// arrives. B reports both, A seals them again, and B's device reads the notice as a notice.
TEST_F(RepairRoad, AGroupNoticeSealedForAMembersOldKeyIsRepairedOnHisNewOne) {
    const BackendUser a = backend.signUp("NoticeA");
    const BackendUser b = backend.signUp("NoticeB");
    const BackendUser c = backend.signUp("NoticeC");
    const QString group = newId();
    const QString beforeId = newId();
    const QString afterId = newId();
    std::atomic<int> aStage{0};
    std::atomic<int> bStage{0};
    std::atomic<int> cStage{0};
    std::atomic<bool> cOnline{false};
    QString noticeId;  // set by A before stage 3
    // The group's re-key signals, as handled by the user's device.
    auto signalsHandledBy = [&](const BackendUser& user) {
        QStringList ids;
        for (const auto& row : owner.exec("SELECT id::text FROM public.group_peer_rekey_signals WHERE conversation_id = $1",
                                          {group.toUtf8()})
                                   .rows) {
            ids << QString::fromUtf8(*row.first());
        }
        ASSERT_FALSE(ids.isEmpty());
        platform::Preferences::instance().update(PeerRekeySignals::handledKey(user.id), [&ids](const std::optional<QJsonValue>&) {
            return std::optional<QJsonValue>(preference_json::listValue(ids));
        });
    };
    owner.exec("INSERT INTO public.conversations (id, is_group, created_by, name) VALUES ($1, true, $2, 'Club')",
               {group.toUtf8(), a.id.toUtf8()});
    for (const QString& member : {a.id, b.id, c.id}) {
        owner.exec("INSERT INTO public.participants (conversation_id, user_id) VALUES ($1, $2)",
                   {group.toUtf8(), member.toUtf8()});
    }

    auto deviceB = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("b"));
        MessagingDevice device(backend, b, "NoticeB");
        device.goOnline();
        bStage = 1;
        ASSERT_TRUE(waitUntil([&] { return device.message(beforeId).has_value(); }, kLiveMs));
        EXPECT_EQ(device.message(beforeId)->content, QStringLiteral("before"));
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2 && cStage >= 2; }, kLiveMs));

        // Signing out removes this device's keys; signing in again, it makes a new one.
        device.signOut();
        for (const QString& entry : runTask(device.keyStore.keys())) runTask(device.keyStore.remove(entry));
        DeviceRegistryService registry(
            std::make_shared<SupabaseDeviceRegistryBackend>(SupabaseEncryptionBackend::throughQueryService()),
            &device.keyStore);
        DeviceRegistryService::install(&registry);
        const IdentityResetResult reset = runTask(device.keys()->resetAccountIdentity(b.id));
        DeviceRegistryService::install(nullptr);
        ASSERT_TRUE(reset.keyId) << (reset.failure ? identityResetFailureName(*reset.failure).toStdString() : "");
        device.signInAgain();
        bStage = 2;

        ASSERT_TRUE(waitUntil([&] { return aStage >= 3; }, 2 * kLiveMs));
        const auto notice = [&] { return device.message(noticeId); };
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto row = notice();
                return row && QJsonDocument::fromJson(row->content.value_or("").toUtf8()).object().value("k") ==
                                  QJsonValue("group_name_changed");
            },
            4 * kLiveMs))
            << "B's copy: " << (notice() ? notice()->content.value_or("").toStdString() : "none");
        EXPECT_TRUE(waitUntil([&] { return device.message(afterId) && device.message(afterId)->content == "after"; },
                              2 * kLiveMs))
            << "B's copy: " << (device.message(afterId) ? device.message(afterId)->content.value_or("").toStdString() : "none");
        bStage = 3;
    };

    // C reads the group as it arrives.
    auto deviceC = [&] {
        LogStore::setIsolateLabel(QStringLiteral("c"));
        MessagingDevice device(backend, c, "NoticeC");
        device.goOnline();
        cStage = 1;
        ASSERT_TRUE(waitUntil([&] { return device.message(beforeId).has_value(); }, kLiveMs));
        device.signOut();
        cStage = 2;
        ASSERT_TRUE(waitUntil([&] { return bStage >= 2; }, 2 * kLiveMs));
        signalsHandledBy(c);
        ActiveChatManager::instance().pushActive(group);
        ActiveChatManager::instance().setShowsNewest(group, true);
        device.signInAgain();
        cOnline = true;
        waitUntil([&] { return bStage >= 3; }, 8 * kLiveMs);
    };

    auto deviceA = [&] {
        test::LogCapture logs;
        LogStore::setIsolateLabel(QStringLiteral("a"));
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1 && cStage >= 1; }, kLiveMs));
        MessagingDevice device(backend, a, "NoticeA");
        device.goOnline();
        MessageService::SendOptions before;
        before.providedMessageId = beforeId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("before"), group, before)));
        aStage = 1;
        device.signOut();
        aStage = 2;

        ASSERT_TRUE(waitUntil([&] { return bStage >= 2 && cOnline.load(); }, 2 * kLiveMs));
        signalsHandledBy(a);
        device.signInAgain();
        EXPECT_TRUE(runTask(device.service->sendGroupNameChangedNotice(group, QStringLiteral("Chess club"))));
        const auto rows = ChatSession::requireDb().select(
            QStringLiteral("SELECT id FROM messages WHERE conversation_id = ? AND type = 'system'"), {group});
        ASSERT_EQ(rows.size(), 1u);
        noticeId = rows.front().value(QStringLiteral("id")).toText();
        MessageService::SendOptions after;
        after.providedMessageId = afterId;
        EXPECT_TRUE(runTask(device.service->sendMessage(QStringLiteral("after"), group, after)));
        aStage = 3;
        EXPECT_TRUE(waitUntil([&] { return bStage >= 3; }, 8 * kLiveMs));
    };

    test::runOnThreads({deviceB, deviceC, deviceA});
    const auto sealed = owner.exec("SELECT encryption_epoch FROM public.messages WHERE id = $1", {beforeId.toUtf8()}).rows;
    ASSERT_FALSE(sealed.isEmpty());
}

}  // namespace
