#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "platform/package_info.h"
#include "supabase/auth_session.h"
#include "velm_chat/config/velm_chat_config.h"
#include "velm_chat/services/encryption/identity_state.h"
#include "velm_chat/services/messaging/messaging_facade.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}
namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

class DeviceRegistryService;
class MessageService;

// What the messaging façade asks of the rest of the process. Every member has a default
// that reaches the real thing; tests replace what they need.
struct VelmMessagingDeps {
    // The backend client's signed-in user.
    std::function<std::optional<supabase::AuthUser>()> signedInUser;
    std::function<bool()> chatLibraryInitialized;
    std::function<QCoro::Task<>(VelmChatConfig config)> startChatLibrary;
    // Each on a new encryption service.
    std::function<QCoro::Task<IdentityState>(QString userId)> resolveIdentityState;
    std::function<QCoro::Task<std::optional<QString>>(QString userId)> readDeviceKeyId;
    // The process's device registry; none before the chat library started.
    std::function<DeviceRegistryService*()> deviceRegistry;
    std::function<platform::PackageInfo()> packageInfo;
    std::function<QString()> computerName;
    // Applied to the façade's own provider scope before its message service is read.
    std::function<void(core::ProviderScope& scope)> prepareScope;
};

// The chat library's entry object for the application shell: starts the library once,
// records the signed-in user locally, resolves this device's identity and registers the
// device (with a heartbeat) when it holds the account key. Its text send runs on a message
// service of its own that is never initialised: no channel, no timers, no ingest. Main
// thread only.
class VelmMessagingService final : public MessagingFacade {
public:
    static constexpr qint64 kDeviceHeartbeatMs = 60000;

    VelmMessagingService(supabase::SupabaseClient* client, QString anonKey, QString url, VelmMessagingDeps deps = {});
    ~VelmMessagingService() override;
    VelmMessagingService(const VelmMessagingService&) = delete;
    VelmMessagingService& operator=(const VelmMessagingService&) = delete;

    // Only a failure of the chat library's start reaches the caller; it leaves the façade
    // uninitialised. The device registration runs on after this returns.
    QCoro::Task<> initialize();

    QCoro::Task<MessageResult> sendTextMessage(QString text, QString recipientUserId) override;
    std::shared_ptr<LiveQuery<std::vector<Chat>>> conversationsStream() override;
    void invalidateOwnJoinedAtCache(const QString& conversationId) override;
    QCoro::Task<> dispose() override;
    void armDeviceHeartbeat() override;

    bool isInitialized() const { return initialized_; }
    bool heartbeatArmed() const { return heartbeatTimer_.isActive(); }
    MessageService* messageService() const { return messageService_.get(); }

    // The version the registry records: the version, then "+" and the build number when
    // there is one.
    static QString appVersionText(const platform::PackageInfo& info);
    // The local user's names from the account's metadata and e-mail address.
    static QString usernameOf(const supabase::AuthUser& user);

private:
    QCoro::Task<> initializeSteps();
    void ensureInitialized() const;
    void recordCurrentUser(const supabase::AuthUser& user);
    QCoro::Task<std::optional<IdentityState>> resolveIdentity(QString userId);
    QCoro::Task<> registerDeviceAndArmHeartbeat(std::optional<IdentityState> state);
    QCoro::Task<> resolveAndArmHeartbeat(QString userId);
    QCoro::Task<> registerThenSettle(std::optional<IdentityState> state, QString userId);
    void beatDeviceRegistry();
    QCoro::Task<> beat(DeviceRegistryService* registry, QString deviceId, QString userId);
    void stopDeviceHeartbeat();
    std::optional<QString> appVersion() const;
    // The platform's name with the host name: "Linux PC (orla-laptop)".
    QString deviceDisplayName() const;

    supabase::SupabaseClient* client_;
    QString anonKey_;
    QString url_;
    VelmMessagingDeps deps_;
    std::unique_ptr<core::ProviderScope> scope_;
    std::shared_ptr<MessageService> messageService_;
    bool initialized_ = false;
    core::SingleFlight<void> initializing_;

    core::TimerHandle heartbeatTimer_;
    std::optional<QString> heartbeatUserId_;
    std::optional<QString> heartbeatDeviceId_;
    bool heartbeatInFlight_ = false;
    // The account whose registration runs now, so a second ask waits for its answer.
    std::optional<QString> armingUserId_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
