/*
 * Starts the chat library and answers questions about its state. initialize() guards the start: a
 * finished one returns at once, a running one is waited for, otherwise runSteps() does the work in
 * a fixed order, from WebRTC options and media paths through the backend client to encryption,
 * transfers and key services. The client has to exist before the network probe and the session
 * services, which are built on it. Configuration and the started flag live in ChatLibraryState,
 * which the getters ask, apart from getStoredUserId().
 */
#include "velm_chat/velm_chat.h"

#include "core/async.h"
#include "core/completer.h"
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/config/chat_auth_provider.h"
#include "velm_chat/config/chat_library_state.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/services/inbound/received_media_services.h"
#include "velm_chat/services/inbound/voice_file_decryption.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/transfer_callbacks.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/media/upload_manager_hooks.h"
#include "velm_chat/services/call/webrtc_global_options.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/identity/group_key_catchup.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/services/identity/supabase_device_registry_backend.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/media/media_player_library.h"
#include "platform/connectivity.h"
#include "velm_chat/services/session/auth_client_refresh_backend.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/session/session_token_sync.h"
#include "velm_chat/services/session/token_refresh_service.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <mutex>

namespace velm::chat {

namespace {

// The start in progress; the configuration and the started flag are ChatLibraryState's.
struct LibraryState {
    std::shared_ptr<core::Completer<void>> inProgress;
};

LibraryState& state() { return core::ThreadContext::local<LibraryState>(); }

// The loopback adapter is never used for calls.
QVariantMap webRtcOptions() {
    return QVariantMap{{QStringLiteral("networkIgnoreMask"), QStringList{QStringLiteral("adapterTypeLoopback")}}};
}

}  // namespace

// A configuration brought by a call that finds a start running or finished is ignored.
QCoro::Task<> VelmChat::initialize(VelmChatConfig config) {
    auto& s = state();
    if (ChatLibraryState::isInitialized()) {
        Logger::warning(QStringLiteral("VelmChat already initialized"));
        co_return;
    }
    // This copy keeps the completer alive during the wait, as the slot is emptied before the
    // completer settles.
    if (auto running = s.inProgress) {
        co_await running->wait();
        co_return;
    }
    auto done = std::make_shared<core::Completer<void>>();
    s.inProgress = done;
    // Has to come before config is moved into runSteps() below.
    ChatLibraryState::setConfig(config);

    std::exception_ptr failure;
    try {
        co_await runSteps(std::move(config));
    } catch (...) {
        // Held back so that the slot is cleared and the waiting callers are told before it reaches
        // this caller.
        failure = std::current_exception();
    }
    // state() is asked again because reset() may have dropped the object behind s during the wait.
    // Clearing the slot before the completer settles keeps a resumed waiter from finding this
    // finished start.
    state().inProgress.reset();
    if (failure) {
        Logger::error(QStringLiteral("VelmChat initialization failed"), core::exceptionText(failure), std::nullopt);
        done->fail(failure);
        std::rethrow_exception(failure);
    }
    done->complete();
    Logger::info(QStringLiteral("VelmChat initialization complete"));
}

namespace {
// Kept in the thread context, so the token sync outlasts the start that made it.
struct SessionSyncSlot {
    std::unique_ptr<SessionTokenSync> sync;
};

// The token refresh and the session trail of this context read the backend client's
// session; the secure token set follows it.
void connectSessionServices(supabase::SupabaseClient* client) {
    TokenRefreshService::setBackend(std::make_shared<AuthClientRefreshBackend>(&client->auth()));
    // A repeated start replaces the earlier sync, which is destroyed once the new one is built.
    core::ThreadContext::local<SessionSyncSlot>().sync = std::make_unique<SessionTokenSync>(&client->auth());
    // The trail's slots are process-wide; the main context's client speaks for the session.
    if (!core::ThreadContext::isMainThread()) return;
    // QPointer turns null when the client is destroyed, so the provider below notices that instead
    // of using a dead object.
    QPointer<supabase::SupabaseClient> guarded(client);
    AuthLogger::setSessionProvider([guarded]() -> std::optional<AuthSessionSnapshot> {
        // A missing client throws, whereas a client without a session gives an empty result.
        if (!guarded) throw std::runtime_error("backend client not initialized");
        const auto& session = guarded->auth().currentSession();
        if (!session) return std::nullopt;
        return AuthSessionSnapshot{session->accessToken, session->refreshToken, session->user.id, session->user.email};
    });
    AuthLogger::setConnectivityProvider([] { return platform::Connectivity::instance().current(); });
}

// The registry this library installed, so that a reset takes back only its own.
DeviceRegistryService* ownRegistry = nullptr;

// The device registry and the group-key catch-up work through this context's backend client.
void connectKeyServices() {
    // A registry that is already installed stays in place and is not recorded as this library's
    // own.
    if (!DeviceRegistryService::instance()) {
        // Built once per process; a start after reset() installs the same object again.
        static DeviceRegistryService registry(std::make_shared<SupabaseDeviceRegistryBackend>(
            SupabaseEncryptionBackend::throughQueryService()));
        DeviceRegistryService::install(&registry);
        ownRegistry = &registry;
    }
    GroupCatchupHooks hooks;
    hooks.enabled = [] {
        // Looked up on each call, so a check set or replaced later counts; an empty one means
        // disabled.
        const auto& check = EncryptionService::groupCatchupEnabledCheck();
        return check && check();
    };
    hooks.signedInUserId = [] { return SupabaseAuthProvider().currentUserId(); };
    hooks.makeService = [] {
        return std::make_unique<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    };
    EncryptionService::installGroupCatchupHooks(hooks);
}
}  // namespace

QCoro::Task<> VelmChat::runSteps(VelmChatConfig config) {
    // The façade of this thread context: its calls reach the session installed when they run.
    DatabaseService& data = DatabaseService::instance();
    const QString url = config.supabase.url;
    const QString anonKey = config.supabase.anonKey;
    static std::once_flag escapeReporter;
    // The reporter is installed once per process, however often the library is started.
    std::call_once(escapeReporter, installLogEscapeReporter);
    Logger::info(QStringLiteral("Initializing VelmChat..."));

    // A failure in here is logged and does not stop the start.
    co_await applyWebRtcOptions();
    MediaPlayerLibrary::ensureInitialized();
    co_await MediaPathResolver::initialize();

    // Background work that runs without this configuration reads the backend from here.
    auto& prefs = platform::Preferences::instance();
    prefs.setString(QStringLiteral("supabase_url"), url);
    prefs.setString(QStringLiteral("supabase_anon_key"), anonKey);

    // A client the shell made first (with its own transport and options) stays as it is.
    supabase::SupabaseClient* client = co_await supabase::SupabaseClient::initialize(QUrl(url), anonKey);
    Logger::info(QStringLiteral("Supabase initialized (or reused existing instance)"));

    // The probe goes through the client's own transport, so this has to follow the client's
    // creation.
    NetworkHealth::configure(NetworkHealth::healthProbe(client->transport(), url), url);
    connectSessionServices(client);

    EncryptionService::initialize();
    Logger::info(QStringLiteral("Encryption service initialized"));
    // One object serves both the download manager and the voice decryptor.
    auto receivedMedia = std::make_shared<ReceivedMediaServices>(
        std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    // The services and the decryptor are set before the managers are initialized, so work begun
    // there already finds them.
    BackgroundDownloadManager::installServices(receivedMedia);
    // A voice note still encrypted on disk is opened with the same keys.
    VoiceMessageManager::instance().setOnDemandDecryptor(
        [deps = voice_file_decryption::over(receivedMedia)](QString messageId, QString path) {
            return voice_file_decryption::decrypt(deps, std::move(messageId), std::move(path));
        });
    co_await BackgroundDownloadManager::instance().initialize();
    Logger::info(QStringLiteral("Background download manager initialized"));
    co_await BackgroundUploadManager::instance().initialize();
    Logger::info(QStringLiteral("Background upload manager initialized"));
    background_callbacks::registerCallbacks();
    installUploadManagerHooks(data);

    // Reached only when the steps above did not throw; the check below gives false until this is
    // set.
    ChatLibraryState::setInitialized(true);
    // Evaluated on each call, so the answer follows later changes to the library state.
    EncryptionService::groupCatchupEnabledCheck() = []() {
        return ChatLibraryState::isInitialized() && ChatLibraryState::hasConfig();
    };
    // Comes after the check is set, because the enabled hook installed there asks it.
    connectKeyServices();
}

QCoro::Task<> VelmChat::applyWebRtcOptions() {
    Logger::info(QStringLiteral("WEBRTC: applying global init (ignore loopback adapter)..."));
    std::exception_ptr failure;
    try {
        co_await WebRtcGlobalOptions::initialize(webRtcOptions());
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure ends here as a warning, so runSteps() goes on without the options.
    if (failure) {
        Logger::warning(QStringLiteral("WEBRTC: global init failed (non-fatal): ") + core::exceptionText(failure));
    } else {
        Logger::info(QStringLiteral("WEBRTC: global init OK — loopback adapter ignored"));
    }
}

VelmChatConfig VelmChat::config() { return ChatLibraryState::config(); }

std::shared_ptr<ChatAuthProvider> VelmChat::authProvider() { return ChatLibraryState::authProvider(); }

std::optional<ChatUser> VelmChat::currentUser() { return ChatLibraryState::currentUser(); }

std::optional<QString> VelmChat::currentUserId() { return ChatLibraryState::currentUserId(); }

// Asks the account store rather than ChatLibraryState, unlike currentUserId().
QCoro::Task<std::optional<QString>> VelmChat::getStoredUserId() { return AccountStore::storedOwner(); }

bool VelmChat::isInitialized() { return ChatLibraryState::isInitialized(); }

// Forgets the start and the library state and takes back the registry installed here; the backend
// client, the managers and the hooks are not touched. A start still running holds its own
// completer, so its waiters are still answered.
void VelmChat::reset() {
    core::ThreadContext::reset<LibraryState>();
    ChatLibraryState::reset();
    // The second test spares a registry that has replaced this library's own in the meantime.
    if (ownRegistry && DeviceRegistryService::instance() == ownRegistry) DeviceRegistryService::install(nullptr);
    ownRegistry = nullptr;
}

}  // namespace velm::chat
