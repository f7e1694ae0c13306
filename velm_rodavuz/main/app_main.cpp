#include "velm_rodavuz/main/app_main.h"

#include "velm_chat/services/identity/device_naming.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/database/integrity_checks.h"
#include "velm_chat/database/chat_list_query.h"
#include "velm_chat/services/background/background_push_context.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/push_source.h"
#include "velm_chat/services/network/offline_aware_http_client.h"
#include "velm_chat/utils/log_store.h"
#include "core/async.h"
#include "core/stack_trace.h"
#include "velm_rodavuz/main/env_file.h"
#include "velm_rodavuz/main/persisted_session.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/providers/session_controller.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/services/persistent_image_dimensions_cache.h"
#include "velm_rodavuz/services/stall_monitor.h"
#include "velm_rodavuz/utils/logger.h"

#include <QPixmapCache>
#include <QUrl>

#include <cstdio>
#include <stdexcept>

namespace velm::app {

namespace {

// The push service's background handler is registered as on every platform. The desktop's
// source delivers nothing, so the push context's thread never starts here.
void registerPushHandler() {
    static chat::BackgroundPushContext context(chat::BackgroundServices::defaults());
    context.attach(programPushSource());
}

constexpr int kDecodedImageCacheKb = 40960;

void console(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

QCoro::Task<> startUpBody(QString envFilePath) {
    // The decoded pictures kept for reuse (avatars, thumbnails, stickers): 40 MiB for the process.
    QPixmapCache::setCacheLimit(kDecodedImageCacheKb);
    console(QStringLiteral("Starting app initialization..."));
    std::optional<EnvFile> env = EnvFile::load(envFilePath);
    if (!env) throw std::runtime_error(("could not read the configuration " + envFilePath).toStdString());
    const QString url = env->value(QStringLiteral("SUPABASE_URL"));
    const QString anonKey = env->value(QStringLiteral("SUPABASE_ANON_KEY"));

    platform::Preferences& prefs = platform::Preferences::instance();
    if (!url.isEmpty() && !anonKey.isEmpty()) {
        prefs.setString(QStringLiteral("supabase_url"), url);
        prefs.setString(QStringLiteral("supabase_anon_key"), anonKey);
    }
    Logger::warning(QStringLiteral("FIREBASE: not configured for ") + chat::device_naming::thisPlatform() +
                    QStringLiteral(" — continuing without push. This is expected on "
                                "desktop; the app receives messages over the Realtime socket while it is open. "
                                "(no push service on this platform)"));
    registerPushHandler();

    PersistentImageDimensionsCache::init();
    co_await LinkPreviewPersistentCache::instance().prepareSupportDir();
    co_await LinkPreviewOgImageCache::instance().prepare();
    co_await inspectPersistedSession(url);

    supabase::SupabaseClientOptions options;
    options.transport = std::make_shared<chat::OfflineAwareHttpClient>(std::make_shared<supabase::QtHttpTransport>());
    QUrl backend(url);
    supabase::SupabaseClient* client = co_await supabase::SupabaseClient::initialize(backend, anonKey, options);
    initializeSharedAuthProvider(*client);
    co_await SessionController::restore();
}
}  // namespace

chat::PushSource& programPushSource() {
    static chat::DesktopPushSource source;
    return source;
}

QCoro::Task<QString> startApplication(QString envFilePath) {
    chat::LogStore::setIsolateLabel(QStringLiteral("main"));
    StallMonitor::startIfWanted();
    QString error;
    try {
        co_await startUpBody(envFilePath);
    } catch (...) {
        error = core::currentExceptionText();
        const QString stack = QStringLiteral("ZONE STACK: ") + core::currentStackTrace();
        Logger::error(QStringLiteral("ZONE ERROR: ") + error);
        Logger::error(stack);
        console(QStringLiteral("ZONE ERROR: ") + error);
        console(stack);
    }
    co_return error;
}

QCoro::Task<> readStoredAccountsChatListAhead() {
    std::optional<chat::AccountId> account = co_await chat::AccountStore::read();
    if (!account) co_return;
    // An upgrade's check of every page runs here, on a worker, before the window shows.
    co_await chat::checkChatDatabaseAhead(*account);
    chat::readChatListAhead(*account);
}

}  // namespace velm::app
