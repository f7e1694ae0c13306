/*
 * Lets the sign-in routing reach the chat library, the profiles table and the school module
 * through one adapter. Most calls are thin forwards to services that keep their own state; the
 * adapter itself holds a single encryption service. Clearing that service's caches, reading the
 * local public key and validating the keys all go through it, while the set-up screen gets a
 * separate one. The exceptions to plain forwarding are the profile insert, which turns errors into
 * a yes or no, and the school sync, which starts a pass without waiting for it.
 */
#include "core/async.h"
#include "core/clock.h"
#include "supabase/postgrest_query.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_chat/services/sync/sync_prevention_manager.h"
#include "velm_rodavuz/screens/auth/encryption_setup_backend.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/school/calendar_sync_manager.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/utils/database_initializer.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDateTime>
#include <QJsonObject>


namespace velm::app {

namespace {

std::shared_ptr<chat::EncryptionService> newEncryptionService() {
    return std::make_shared<chat::EncryptionService>(
        std::make_shared<chat::SupabaseEncryptionBackend>(chat::SupabaseEncryptionBackend::throughQueryService()));
}

// Built outside the coroutine: the GCC 12 workaround (core/async.h).
QJsonObject profileRow(const QString& displayName, const QString& userId, const QString& username) {
    // One clock reading serves both created_at and updated_at, so a new row carries two equal
    // times. The text is UTC with milliseconds: 0 ms gives 1970-01-01T00:00:00.000Z.
    const QString now = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
    return QJsonObject{{"id", userId},          {"username", username}, {"display_name", displayName},
                       {"avatar_url", QJsonValue()}, {"created_at", now},     {"updated_at", now}};
}

class ChatAuthWrapperServices final : public AuthWrapperServices {
public:
    // The user id is not passed on. The call must go to the same instance that answers the two key
    // questions below.
    void switchEncryptionContext(const QString&) override { encryption_->switchToUser(); }
    QCoro::Task<std::optional<QString>> localAccountPublicKey(QString userId) override {
        // The local copy lives in the coroutine frame and keeps the encryption service alive if
        // this adapter is destroyed while the call is suspended.
        auto service = encryption_;
        co_return co_await service->accountPublicKeyBase64(userId);
    }
    QCoro::Task<chat::KeyValidationState> validateKeys(QString userId) override {
        auto service = encryption_;
        co_return co_await service->validateKeysExistTriState(userId);
    }
    // The catch-up sync reads this block: a device without the account key must not store
    // what it cannot decrypt and move its cursor past it.
    void blockSync(const QString& userId) override { chat::SyncPreventionManager::blockSyncForUser(userId); }
    void unblockSync(const QString& userId) override { chat::SyncPreventionManager::unblockSyncForUser(userId); }
    void forgetKeyChecks() override { chat::SyncPreventionManager::forgetKeyChecks(); }
    void armDeviceHeartbeat() override {
        // Does nothing while there is no global messaging service; the local pointer holds the
        // facade for the length of the call.
        if (const std::shared_ptr<chat::MessagingFacade> facade = chat::globalMessagingService()) facade->armDeviceHeartbeat();
    }
    QCoro::Task<> ensureProfile(login::User) override {
        chat::ProfileService profiles;
        co_await profiles.ensureCurrentUserProfile();
    }
    QCoro::Task<bool> createUserProfile(QString displayName, QString userId, QString username) override {
        const QJsonObject row = profileRow(displayName, userId, username);
        try {
            supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("profiles"));
            query.insert(row);
            co_await query.execute();
            co_return true;
        } catch (...) {
            // An insert that meets an existing row comes back as an error, so the error text
            // decides: a message with "duplicate key" in it yields true, which lets a repeated
            // creation pass. The match is case-sensitive.
            const QString error = core::currentExceptionText();
            if (error.contains(QStringLiteral("duplicate")) || error.contains(QStringLiteral("already exists")))
                co_return true;
            // Other failures are logged and end as false; the caller sees no exception from the
            // insert.
            Logger::warning(QStringLiteral("PROFILE: create skipped: ") + error);
        }
        co_return false;
    }
    QCoro::Task<> initializeDatabase(QString displayName, QString email, QString userId, QString username) override {
        co_await DatabaseInitializer::initializeWithUser(displayName, email, userId, username);
    }
    QCoro::Task<bool> isParent() override {
        const CalendarService calendar;
        co_return co_await calendar.isParent();
    }
    void startSchoolSync() override {
        CalendarSyncManager& sync = CalendarSyncManager::instance();
        // The timer is started first, then one pass runs at once so that the first data need not
        // wait for a period. That pass is detached: this method returns without its result.
        sync.startPeriodicSync();
        core::start(sync.triggerSync(), QStringLiteral("school sync"));
    }
    void stopSchoolSync() override { CalendarSyncManager::instance().stopPeriodicSync(); }
    // The file is one per installation: the next account starts with it empty.
    QCoro::Task<> clearSchoolData() override {
        // Nothing is awaited here, and a QCoro task starts running when called, so the clearing is
        // finished by the time the caller holds the task.
        AppDatabase::instance().clearCalendarData();
        co_return;
    }
    std::shared_ptr<EncryptionSetupBackend> encryptionSetupBackend() override {
        // Each call builds a new encryption service for the set-up, apart from the one kept in
        // encryption_.
        return chatEncryptionSetupBackend(newEncryptionService());
    }
    chat::IdentityStateNotifier& identityNotifier() override { return chat::EncryptionService::identityStateNotifier(); }

private:
    std::shared_ptr<chat::EncryptionService> encryption_ = newEncryptionService();
};

}  // namespace

std::shared_ptr<AuthWrapperServices> chatAuthWrapperServices() { return std::make_shared<ChatAuthWrapperServices>(); }

}  // namespace velm::app
