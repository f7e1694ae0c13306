#include "velm_rodavuz/screens/settings/settings_backend.h"

#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/models/linked_device.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/data/account_local_files.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonObject>

#include <stdexcept>

namespace velm::app {

namespace {

class ChatSettingsBackend final : public SettingsBackend {
public:
    ChatSettingsBackend(core::ProviderScope& scope, std::function<QCoro::Task<>()> signOut)
        : scope_(scope), signOut_(std::move(signOut)) {}

    std::optional<QString> currentUserId() override {
        if (!supabase::SupabaseClient::isInitialized()) return std::nullopt;
        const auto& session = supabase::SupabaseClient::instance().auth().currentSession();
        if (!session || session->user.id.isEmpty()) return std::nullopt;
        return session->user.id;
    }
    QCoro::Task<int> countOtherDevices(QString userId) override {
        chat::DeviceRegistryService* registry = chat::DeviceRegistryService::instance();
        if (!registry) throw std::runtime_error("no device registry");
        const QList<chat::LinkedDevice> devices = co_await registry->listDevices(userId);
        int others = 0;
        for (const chat::LinkedDevice& d : devices)
            if (!d.isThisDevice) ++others;
        co_return others;
    }
    std::shared_ptr<EncryptionSetupBackend> device() override {
        return chatAuthWrapperServices()->encryptionSetupBackend();
    }
    QCoro::Task<> signOut() override {
        auto signOut = signOut_;
        co_await signOut();
    }
    void clearSetupFlag(QString userId) override {
        platform::Preferences::instance().remove(QStringLiteral("encryption_setup_complete_") + userId);
    }
    QCoro::Task<DeleteAccountAnswer> invokeDeleteAccount(QString userId) override {
        const supabase::FunctionsClient functions = supabase::SupabaseClient::instance().functions();
        const QJsonObject body{{"user_id", userId}};
        const supabase::FunctionResponse response = co_await functions.invoke(QStringLiteral("delete-account"), body);
        co_return DeleteAccountAnswer{response.status, response.data};
    }
    void resetDatabase() override { chat::DatabaseService::instance().resetDatabase(); }
    QCoro::Task<QStringList> removeMediaFiles() override { return chat::AccountLocalFiles::removeMediaFiles(); }
    QCoro::Task<QStringList> removeAccountFiles(QString userId) override {
        return chat::AccountLocalFiles::removeAccountFiles(chat::AccountId(userId));
    }
    QCoro::Task<int> clearChatsFiltered(chat::ChatSelection selection, chat::ClearFilter filter) override {
        std::shared_ptr<chat::ChatManagementService> service = scope_.read(chat::chatManagementServiceProvider);
        co_return co_await service->clearChatsFiltered(std::move(selection), std::move(filter));
    }
    QCoro::Task<int> deleteChatsFiltered(chat::ChatSelection selection) override {
        std::shared_ptr<chat::ChatManagementService> service = scope_.read(chat::chatManagementServiceProvider);
        co_return co_await service->deleteChatsFiltered(std::move(selection));
    }
    QCoro::Task<std::optional<QString>> supportUserId() override {
        if (std::optional<QString> cached = chat::ReportService::cachedSupportUserId()) co_return cached;
        co_await chat::ReportService::loadSupportUserId();
        co_return chat::ReportService::cachedSupportUserId();
    }
    void storeSupportUser(QString userId) override {
        chat::DatabaseService::instance().upsertUser(QStringLiteral("Support"), userId, true, QStringLiteral("support"));
    }
    QCoro::Task<> resumeDeferredAutoDownloads() override {
        return chat::BackgroundDownloadManager::instance().resumeDeferredAutoDownloads();
    }

private:
    core::ProviderScope& scope_;
    std::function<QCoro::Task<>()> signOut_;
};

}  // namespace

std::shared_ptr<SettingsBackend> chatSettingsBackend(core::ProviderScope& scope, std::function<QCoro::Task<>()> signOut) {
    return std::make_shared<ChatSettingsBackend>(scope, std::move(signOut));
}

}  // namespace velm::app
