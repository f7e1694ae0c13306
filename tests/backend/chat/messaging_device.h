#pragma once

#include "platform/secure_store.h"
#include "tests/backend/chat/signed_in_thread.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/identity_state.h"
#include "velm_chat/services/encryption/media_file_crypto.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/messaging_stack.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/sync/sync_coordinator.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velm::test {

inline constexpr int kLiveMs = 20000;

// The ids of the sender's messages stored on this thread's device, in the order the chat
// shows them.
inline QStringList storedFrom(const QString& sender) {
    QStringList ids;
    for (const auto& row : chat::ChatSession::requireDb().select(
             QStringLiteral("SELECT id FROM messages WHERE sender_id = ? ORDER BY sequence_number, rowid"), {sender})) {
        ids << row.value(QStringLiteral("id")).toText();
    }
    return ids;
}

// A device's keys outlive the device, as the program's keychain outlives its sessions: a
// task the device's services left in flight (a key fetch answered after the test moved on)
// still reads a store that is there, and finds no session to write into.
inline platform::InMemorySecureStore& retainedKeyStore() {
    static std::mutex guard;
    static std::vector<std::unique_ptr<platform::InMemorySecureStore>> stores;
    const std::lock_guard lock(guard);
    return *stores.emplace_back(std::make_unique<platform::InMemorySecureStore>());
}

// One account signed in on this thread, with the messaging stack over the real backend
// client, its realtime channel and a key of its own. A sign-out ends the stack and the chat
// session as the program's does; a sign-in builds them again.
struct MessagingDevice {
    MessagingDevice(const BackendClient& backend, const BackendUser& user, const QString& name)
        : MessagingDevice(backend.url(), backend.anonKey(), user, name) {}
    MessagingDevice(const QString& url, const QByteArray& anonKey, const BackendUser& user, const QString& name)
        : session(url, anonKey, user), user(user) {
        signIn(name);
        EXPECT_EQ(runTask(keys()->resolveIdentityState(user.id)), chat::IdentityState::virginAccount);
        build();
    }
    // A further device of an account whose key is on another: its stack runs without the
    // key, which only a link brings.
    struct WithoutKey {};
    MessagingDevice(const BackendClient& backend, const BackendUser& user, const QString& name, WithoutKey)
        : session(backend.url(), backend.anonKey(), user), user(user) {
        signIn(name);
        build();
    }
    ~MessagingDevice() {
        service.reset();
        chat::SyncCoordinator::reset();
        chat::status_update_rpc::resetGate();
    }

    void signIn(const QString& name) {
        chat::SyncCoordinator::reset();
        chat::status_update_rpc::resetGate();
        chat::DatabaseService::instance().initializeCurrentUser(name, std::nullopt, user.id, user.username);
    }
    void build() {
        chat::MessagingStackParts parts;
        // Copies, not the device: a task the stack left in flight may call back after the
        // device's frame is gone, and then finds no one signed in.
        parts.service.currentUserId = [signedIn = signedInFlag, id = user.id] {
            return *signedIn ? std::optional<QString>(id) : std::nullopt;
        };
        parts.service.chatLibraryInitialized = [] { return true; };
        platform::InMemorySecureStore* store = &keyStore;
        parts.service.encryption = [store] { return keysIn(*store); };
        // Files are sealed with this device's key too, not the process's default store.
        parts.service.mediaCrypto = [store] {
            return std::make_shared<chat::MediaFileCrypto>(
                std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
                store);
        };
        parts.service.hasTransport = [] { return true; };
        parts.encryption = keys();
        parts.hooks = hooks;
        service = chat::buildMessagingStack(chat::DatabaseService::instance(), std::move(parts));
    }
    static std::shared_ptr<chat::EncryptionService> keysIn(platform::InMemorySecureStore& store) {
        return std::make_shared<chat::EncryptionService>(
            std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()),
            &store);
    }
    std::shared_ptr<chat::EncryptionService> keys() { return keysIn(keyStore); }
    // Initialised, with the messages channel and the receipts inbox joined.
    void goOnline() {
        runTask(service->initialize());
        ASSERT_TRUE(waitUntil(
            [this] {
                return service->messagesChannel() && service->messagesChannel()->isJoined() &&
                       service->receiptsChannel() && service->receiptsChannel()->isJoined();
            },
            kLiveMs));
    }
    void signOut() {
        *signedInFlag = false;
        service->dispose();
        service.reset();
        runTask(chat::ChatSession::uninstall());
    }
    void signInAgain() {
        runTask(chat::ChatSession::install(chat::AccountId(user.id), chat::SessionOwner::host));
        *signedInFlag = true;
        build();
        goOnline();
    }
    std::optional<chat::Message> message(const QString& id) {
        return chat::DatabaseService::instance().getMessageById(id);
    }

    SignedInThread session;
    BackendUser user;
    // Shared with the stack's callbacks, which may outlive the device.
    std::shared_ptr<bool> signedInFlag = std::make_shared<bool>(true);
    platform::InMemorySecureStore& keyStore = retainedKeyStore();
    // The receiving side's neighbours of the next build (none by default).
    chat::InboundHooks hooks;
    std::shared_ptr<chat::MessageService> service;
};

}  // namespace velm::test
