/*
 * Assembles the default services used by the push path and supplies two of them itself: the media
 * download and the thread's popups. The others are closures or objects built from the encryption,
 * call and window-state code. The popup facility is tied to the thread that sets it up, so its
 * handle must be released on that thread.
 */
#include "velm_chat/services/background/background_services.h"
#include "core/json_number.h"
#include "platform/freedesktop_notifications.h"

#include "velm_chat/services/background/call_push_steps.h"
#include "velm_chat/services/background/window_state.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/transfer/background_download_manager.h"

#include <QDBusConnection>
#include <QJsonValue>

namespace velm::chat {

namespace {

// Downloads and decrypts the item through this context's download manager, which owns the
// row's state; answers once both are over.
QCoro::Task<bool> downloadAndDecrypt(QJsonObject item) {
    const QJsonValue metadata = item.value(QStringLiteral("encryption_metadata"));
    // Without the metadata object the item cannot be decrypted, so it fails before any download
    // starts.
    if (!metadata.isObject()) throw std::runtime_error("encryption_metadata is not an object");
    const std::optional<qint64> epoch = core::jsonInteger(item.value(QStringLiteral("encryption_epoch")));
    const QJsonValue size = item.value(QStringLiteral("media_size"));
    auto downloading = BackgroundDownloadManager::instance().downloadAndProcessMedia(
        epoch, epoch.has_value(), metadata.toObject(), item.value(QStringLiteral("media_url")).toString(),
        item.value(QStringLiteral("id")).toString(), item.value(QStringLiteral("type")).toString(),
        core::jsonInteger(size));
    const bool done = co_await std::move(downloading);
    co_return done;
}

}  // namespace

std::shared_ptr<void> BackgroundServices::contextNotifications(QString busAddress) {
    // Qt keeps bus connections by name for the whole process, so one handle should be released
    // before another is made.
    const QString name = QStringLiteral("velm-bg-notify");
    QDBusConnection bus = busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                                               : QDBusConnection::connectToBus(busAddress, name);
    auto* facility = new platform::FreedesktopNotifications(bus, QStringLiteral("velm chat"));
    platform::LocalNotifications::install(facility);
    // The order matters: the facility is uninstalled first so that nobody is handed a deleted
    // object, then deleted, and only then is the connection it was using closed.
    return std::shared_ptr<void>(facility, [name](void* f) {
        platform::LocalNotifications::install(nullptr);
        delete static_cast<platform::FreedesktopNotifications*>(f);
        QDBusConnection::disconnectFromBus(name);
    });
}

std::shared_ptr<BackgroundServices> BackgroundServices::defaults() {
    auto services = std::make_shared<BackgroundServices>();
    // Each call builds a new service and a new backend, so no cached keys pass from one caller to
    // the next.
    services->encryption = [] {
        return std::make_shared<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    };
    services->calls = std::make_shared<CallPushSteps>(backgroundCallPushBackend());
    services->downloadMedia = downloadAndDecrypt;
    services->lifecycleState = [] { return WindowState::instance().get(); };
    services->setUpContext = [] { return contextNotifications(); };
    return services;
}

}  // namespace velm::chat
