/*
 * Connects the encryption set-up screen to the encryption service, the device registry, the push
 * token and the Supabase session. Questions about keys and identity go to the service handed to
 * the factory; questions about devices go to the registry singleton, which is looked up at each
 * call because it may not exist. The adapter holds no state besides that service and passes
 * answers and exceptions on unchanged.
 */
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"

#include "velm_chat/services/friendship/push_token_registration.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/session/owed_device_revoke.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

class ChatEncryptionSetupBackend final : public EncryptionSetupBackend {
public:
    explicit ChatEncryptionSetupBackend(std::shared_ptr<chat::EncryptionService> service)
        : service_(std::move(service)) {}

    QCoro::Task<chat::IdentityState> resolveIdentityState(QString userId) override {
        // The copy lives in the coroutine frame, so the service survives the await even if this
        // object is destroyed meanwhile.
        auto service = service_;
        co_return co_await service->resolveIdentityState(userId);
    }
    QCoro::Task<chat::IdentityResetResult> resetAccountIdentity(QString userId) override {
        auto service = service_;
        co_return co_await service->resetAccountIdentity(userId);
    }
    QCoro::Task<std::optional<QString>> readDeviceKeyId(QString userId) override {
        auto service = service_;
        co_return co_await service->readDeviceKeyId(userId);
    }
    QCoro::Task<std::optional<bool>> isThisDeviceRevoked(QString deviceId, QString userId) override {
        chat::DeviceRegistryService* registry = chat::DeviceRegistryService::instance();
        // Without a registry the answer is unknown, which the caller must not read as "not
        // revoked".
        if (!registry) co_return std::nullopt;
        co_return co_await registry->isThisDeviceRevoked(deviceId, userId);
    }
    QCoro::Task<bool> revokeDevice(QString deviceId) override {
        chat::DeviceRegistryService* registry = chat::DeviceRegistryService::instance();
        if (!registry) throw std::runtime_error("no device registry");
        co_return co_await registry->revokeDevice(deviceId);
    }
    QCoro::Task<QStringList> activeDeviceIds(QString userId) override {
        chat::DeviceRegistryService* registry = chat::DeviceRegistryService::instance();
        // An empty list would read as an account with no devices left, so a missing registry
        // throws instead.
        if (!registry) throw std::runtime_error("no device registry");
        const QList<chat::LinkedDevice> devices = co_await registry->listDevices(userId);
        QStringList ids;
        for (const chat::LinkedDevice& d : devices) ids << d.deviceId;
        co_return ids;
    }
    QCoro::Task<> clearPushToken() override { return chat::push_token_registration::clearToken(); }
    std::vector<chat::KeyedConversation> keyedConversations(QString userId) override {
        return chat::EncryptionService::keyedConversationsOf(userId);
    }
    QCoro::Task<> clearKeys(QString userId, std::vector<chat::KeyedConversation> conversations) override {
        co_await chat::EncryptionService::clearKeys(userId, std::move(conversations));
    }
    QCoro::Task<> keepSessionForOwedRevoke(QString userId) override {
        if (!supabase::SupabaseClient::isInitialized()) co_return;
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        // After an account switch the current session belongs to another user and must not be kept
        // under this id.
        if (!session || session->user.id != userId) co_return;
        // Copied before the await, because the session may be replaced while this coroutine is
        // suspended.
        const QString refreshToken = session->refreshToken;
        co_await chat::owed_device_revoke::keep(userId, refreshToken);
    }

private:
    std::shared_ptr<chat::EncryptionService> service_;
};

}  // namespace

std::shared_ptr<EncryptionSetupBackend> chatEncryptionSetupBackend(std::shared_ptr<chat::EncryptionService> service) {
    return std::make_shared<ChatEncryptionSetupBackend>(std::move(service));
}

}  // namespace velm::app
