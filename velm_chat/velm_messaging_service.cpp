/*
 * Connects the application shell to the chat library: it starts the library when needed, records
 * the signed-in account, resolves the device's encryption identity, registers the device with a
 * heartbeat, and sends direct text messages. The startup steps run in that order, registration
 * goes on in the background, and a send before startup has finished fails. The account, the key
 * lookups and the registry are reached through deps_. Coroutines that use members after a wait
 * copy the shared alive_ flag first and test it afterwards, because the façade may be destroyed
 * meanwhile.
 */
#include "velm_chat/velm_messaging_service.h"

#include "core/providers.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/identity/device_naming.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"
#include "velm_chat/velm_chat.h"

#include <QPointer>
#include <QUuid>

namespace velm::chat {

namespace {

// Each call builds a new service on a new backend, so an identity resolution and a key read do not
// share a service object.
std::shared_ptr<EncryptionService> newEncryptionService() {
    return std::make_shared<EncryptionService>(
        std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
}

// The service lives in the frame until its answer is in.
QCoro::Task<IdentityState> resolveOnNewService(QString userId) {
    std::shared_ptr<EncryptionService> service = newEncryptionService();
    const IdentityState state = co_await service->resolveIdentityState(userId);
    co_return state;
}

// Callers take nullopt to mean that this device has no key of its own for the user, and register
// nothing.
QCoro::Task<std::optional<QString>> readDeviceKeyIdOnNewService(QString userId) {
    std::shared_ptr<EncryptionService> service = newEncryptionService();
    std::optional<QString> deviceId = co_await service->readDeviceKeyId(userId);
    co_return deviceId;
}

// Fills only the empty members, so a replacement passed in is kept. prepareScope gets no default
// and may stay empty, which is why initializeSteps tests it before the call.
VelmMessagingDeps withDefaults(VelmMessagingDeps deps, supabase::SupabaseClient* client) {
    if (!deps.signedInUser) {
        QPointer<supabase::SupabaseClient> guarded(client);
        // The guarded pointer makes a null or already destroyed client read as "nobody signed in"
        // instead of being dereferenced.
        deps.signedInUser = [guarded]() -> std::optional<supabase::AuthUser> {
            if (!guarded) return std::nullopt;
            return guarded->auth().currentUser();
        };
    }
    if (!deps.chatLibraryInitialized) deps.chatLibraryInitialized = [] { return VelmChat::isInitialized(); };
    if (!deps.startChatLibrary) deps.startChatLibrary = [](VelmChatConfig config) { return VelmChat::initialize(std::move(config)); };
    if (!deps.resolveIdentityState) deps.resolveIdentityState = resolveOnNewService;
    if (!deps.readDeviceKeyId) deps.readDeviceKeyId = readDeviceKeyIdOnNewService;
    // Asked for at each use and not captured here, since the registry may not exist yet when the
    // façade is constructed.
    if (!deps.deviceRegistry) deps.deviceRegistry = [] { return DeviceRegistryService::instance(); };
    if (!deps.packageInfo) deps.packageInfo = [] { return platform::packageInfo(); };
    if (!deps.computerName) deps.computerName = [] { return platform::computerName(); };
    return deps;
}

// An absent key, a null or a number gives nullopt; an empty string is text and is returned.
std::optional<QString> metadataText(const supabase::AuthUser& user, const char* key) {
    const QJsonValue value = user.userMetadata.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Takes what stands before the first '@': "ana@x" gives "ana", and text without an '@' comes back
// whole.
std::optional<QString> emailLocalPart(const supabase::AuthUser& user) {
    if (!user.email || user.email->isEmpty()) return std::nullopt;
    return user.email->section(QLatin1Char('@'), 0, 0);
}

void logIdentityState(const QString& userId, IdentityState state) {
    const QString name = identityStateName(state);
    // Tested before the general split, so that a failed lookup gets its own message and is not
    // reported as a settled identity.
    if (state == IdentityState::unknown) {
        Logger::warning(QStringLiteral("Encryption identity unknown for user ") + userId +
                        QStringLiteral(" (key lookup failed) - continuing on the local key, nothing minted"));
    } else if (holdsAccountKey(state)) {
        Logger::info(QStringLiteral("Encryption identity resolved for user ") + userId + QStringLiteral(": ") + name);
    } else {
        Logger::warning(QStringLiteral("Encryption identity contained for user ") + userId + QStringLiteral(": ") + name +
                        QStringLiteral(" - this device cannot decrypt for this account until it is linked"));
    }
}

}  // namespace

// Only stores its arguments and fills in defaults; the library is not started before initialize.
// The client is not owned.
VelmMessagingService::VelmMessagingService(supabase::SupabaseClient* client, QString anonKey, QString url,
                                           VelmMessagingDeps deps)
    : client_(client),
      anonKey_(std::move(anonKey)),
      url_(std::move(url)),
      deps_(withDefaults(std::move(deps), client)) {}

// Coroutines still waiting hold their own copy of this flag's pointer, so they can read false from
// it after the members are gone and return.
VelmMessagingService::~VelmMessagingService() {
    *alive_ = false;
    // The timer's callback captures this, so it must not outlive the object.
    stopDeviceHeartbeat();
}

// Version "1.4.0" with build number "27" gives "1.4.0+27"; with an empty build number it stays
// "1.4.0".
QString VelmMessagingService::appVersionText(const platform::PackageInfo& info) {
    if (info.buildNumber.isEmpty()) return info.version;
    return info.version + QLatin1Char('+') + info.buildNumber;
}

// The first source that has a value wins. With no name and no address, an id beginning "3f9c2a71-"
// gives "user_3f9c2a71".
QString VelmMessagingService::usernameOf(const supabase::AuthUser& user) {
    if (auto name = metadataText(user, "username")) return *name;
    if (auto name = metadataText(user, "display_name")) return *name;
    if (auto local = emailLocalPart(user)) return *local;
    return QStringLiteral("user_") + user.id.left(8);
}

QCoro::Task<> VelmMessagingService::initialize() {
    if (initialized_) {
        Logger::warning(QStringLiteral("VelmMessagingService already initialized"));
        co_return;
    }
    // A second call while the first runs waits for it instead of starting over.
    std::function<QCoro::Task<>()> steps = [this] { return initializeSteps(); };
    co_await initializing_.run(steps);
}

// A throw from the library's start leaves before scope_, messageService_ and initialized_ are
// touched. Later trouble with recording the user or resolving the identity is logged and startup
// goes on.
QCoro::Task<> VelmMessagingService::initializeSteps() {
    auto alive = alive_;
    Logger::info(QStringLiteral("Initializing VelmMessagingService wrapper..."));
    // When the library already runs, it keeps the configuration it has, and url_ and anonKey_ are
    // not used.
    if (!deps_.chatLibraryInitialized()) {
        VelmChatConfig config;
        config.supabase = SupabaseConfig{url_, anonKey_};
        config.authProvider = std::make_shared<SupabaseAuthProvider>();
        co_await deps_.startChatLibrary(config);
        if (!*alive) co_return;
    }

    scope_ = std::make_unique<core::ProviderScope>();
    if (deps_.prepareScope) deps_.prepareScope(*scope_);
    messageService_ = scope_->read(messageServiceProvider);

    // Taken once, so that the recording and the identity resolution concern the same account even
    // if another signs in during a wait.
    const std::optional<supabase::AuthUser> user = deps_.signedInUser();
    if (user) {
        try {
            recordCurrentUser(*user);
        } catch (...) {
            Logger::warning(QStringLiteral("Current user initialization skipped: ") + core::currentExceptionText());
        }
    }
    std::optional<IdentityState> state;
    if (user) {
        state = co_await resolveIdentity(user->id);
        if (!*alive) co_return;
    }
    // Initialised first: a registration that answers at once arms its heartbeat within the
    // start below, and a dispose after it must still keep it from arming.
    initialized_ = true;
    if (user) {
        // Set before the start, because the registration may finish within it. Set afterwards, the
        // mark would remain with no run left to clear it, and armDeviceHeartbeat would keep
        // returning early for this account.
        armingUserId_ = user->id;
        core::start(registerThenSettle(state, user->id), QStringLiteral("device registration"));
    }
    Logger::info(QStringLiteral("VelmMessagingService wrapper initialized"));
}

void VelmMessagingService::recordCurrentUser(const supabase::AuthUser& user) {
    const QString username = usernameOf(user);
    const QString displayName = SupabaseAuthProvider::displayNameOf(user);
    DatabaseService::instance().initializeCurrentUser(displayName, user.email, user.id, username);
    Logger::info(QStringLiteral("Current user initialized in local database: ") + user.id);
}

// A resolution that throws becomes nullopt, on which registerDeviceAndArmHeartbeat returns at
// once; IdentityState::unknown is an answer and is logged as one.
QCoro::Task<std::optional<IdentityState>> VelmMessagingService::resolveIdentity(QString userId) {
    std::optional<IdentityState> state;
    try {
        state = co_await deps_.resolveIdentityState(userId);
    } catch (...) {
        Logger::warning(QStringLiteral("Encryption identity resolution skipped: ") + core::currentExceptionText());
        co_return std::nullopt;
    }
    logIdentityState(userId, *state);
    co_return state;
}

// Only a device that holds the account key is registered: a contained or unknown identity
// must not claim a registry row for a key it cannot use.
QCoro::Task<> VelmMessagingService::registerDeviceAndArmHeartbeat(std::optional<IdentityState> state) {
    auto alive = alive_;
    if (!state || !holdsAccountKey(*state)) co_return;
    const std::optional<supabase::AuthUser> user = deps_.signedInUser();
    if (!user) co_return;
    const QString userId = user->id;
    const std::optional<QString> deviceKeyId = co_await deps_.readDeviceKeyId(userId);
    if (!*alive || !deviceKeyId) co_return;
    const QString deviceId = *deviceKeyId;
    // These read deps_, so they stand after the alive test and before the next wait.
    const std::optional<QString> displayName = deviceDisplayName();
    const std::optional<QString> version = appVersion();
    const QString platform = DeviceRegistryService::platformLabel();
    DeviceRegistryService* registry = deps_.deviceRegistry();
    std::optional<QString> registered;
    // Without a registry the result stays nullopt and takes the same way out as a registration
    // that gave no id.
    if (registry) registered = co_await registry->ensureRegistered(deviceId, platform, userId, version, displayName);
    if (!*alive) co_return;
    if (!registered) {
        Logger::warning(QStringLiteral("Device registry: ") + deviceId + QStringLiteral(" not registered for ") + userId +
                        QStringLiteral(" - no heartbeat this session; the next launch retries"));
        co_return;
    }
    // A façade disposed meanwhile arms nothing.
    if (!initialized_) co_return;
    heartbeatUserId_ = userId;
    // Beats carry the id the registry answered with, not the one that was asked for.
    heartbeatDeviceId_ = *registered;
    // Cancelling first keeps a repeated registration from leaving two timers. At 60000 ms a beat
    // falls due once a minute.
    heartbeatTimer_.cancel();
    heartbeatTimer_ = core::clock().repeating(kDeviceHeartbeatMs, [this] { beatDeviceRegistry(); });
    Logger::info(QStringLiteral("Device registry: ") + *registered + QStringLiteral(" registered for ") + userId +
                 QStringLiteral(" (") + platform + QStringLiteral(") - heartbeat armed"));
}

// Does nothing before startup has finished, with nobody signed in, or while a registration for the
// same account runs. Another account starts its own run even while the earlier one still waits.
void VelmMessagingService::armDeviceHeartbeat() {
    if (!initialized_) return;
    const std::optional<supabase::AuthUser> user = deps_.signedInUser();
    if (!user) return;
    if (armingUserId_ == user->id) return;
    core::start(resolveAndArmHeartbeat(user->id), QStringLiteral("device registration"));
}

QCoro::Task<> VelmMessagingService::resolveAndArmHeartbeat(QString userId) {
    auto alive = alive_;
    // Marked before the first wait, so a second call during the key read finds it and returns.
    armingUserId_ = userId;
    // Without a key of its own this device has nothing to register yet, and its resolution
    // must not mint one beside the set-up screen's.
    const std::optional<QString> ownKey = co_await deps_.readDeviceKeyId(userId);
    if (!*alive) co_return;
    // Armed already for this key; a sign-out and a new key within a beat's interval is
    // another device.
    const bool armedForIt = heartbeatTimer_.isActive() && heartbeatUserId_ == userId && heartbeatDeviceId_ == ownKey;
    // With a timer running for this user and key K1, reading K1 again ends here; reading K2 goes
    // on, and the new registration replaces the timer.
    if (!ownKey || armedForIt) {
        // Cleared only while it still names this account, since a run for another account may have
        // taken the mark over during the wait.
        if (armingUserId_ == userId) armingUserId_.reset();
        co_return;
    }
    const std::optional<IdentityState> state = co_await resolveIdentity(userId);
    if (!*alive) co_return;
    const std::optional<supabase::AuthUser> user = deps_.signedInUser();
    // Another account signed in meanwhile arms its own.
    if (user && user->id == userId) {
        co_await registerThenSettle(state, userId);
    } else if (armingUserId_ == userId) {
        armingUserId_.reset();
    }
}

// Clears the mark once the registration has returned, also when it returned without arming
// anything.
QCoro::Task<> VelmMessagingService::registerThenSettle(std::optional<IdentityState> state, QString userId) {
    auto alive = alive_;
    co_await registerDeviceAndArmHeartbeat(state);
    if (*alive && armingUserId_ == userId) armingUserId_.reset();
}

// Runs on each timer tick. After a sign-out or a change of account it stops the timer, so no beat
// goes out for the former account; a new registration has to arm it again.
void VelmMessagingService::beatDeviceRegistry() {
    if (!heartbeatUserId_ || !heartbeatDeviceId_) return;
    const std::optional<supabase::AuthUser> user = deps_.signedInUser();
    if (!user || user->id != *heartbeatUserId_) {
        stopDeviceHeartbeat();
        return;
    }
    // A slow beat makes later ones drop out instead of piling up: if one takes 150 seconds, the
    // ticks at 60 and 120 seconds are skipped and the one at 180 sends again.
    if (heartbeatInFlight_) return;
    DeviceRegistryService* registry = deps_.deviceRegistry();
    if (!registry) return;
    // Set after the last early return, because only beat clears it, and before the start, because
    // beat may finish within it.
    heartbeatInFlight_ = true;
    core::start(beat(registry, *heartbeatDeviceId_, *heartbeatUserId_), QStringLiteral("device heartbeat"));
}

// The ids are copies, as stopDeviceHeartbeat may reset the members during the wait. A failed beat
// leaves the timer running, so the next tick tries again.
QCoro::Task<> VelmMessagingService::beat(DeviceRegistryService* registry, QString deviceId, QString userId) {
    auto alive = alive_;
    try {
        co_await registry->heartbeat(deviceId, userId);
    } catch (...) {
        Logger::debug(QStringLiteral("Device registry: heartbeat failed: ") + core::currentExceptionText());
    }
    if (*alive) heartbeatInFlight_ = false;
}

// heartbeatInFlight_ is left as it is: a beat already under way clears it when it ends.
void VelmMessagingService::stopDeviceHeartbeat() {
    heartbeatTimer_.cancel();
    heartbeatUserId_.reset();
    heartbeatDeviceId_.reset();
}

// If the package information cannot be read, the device is registered without a version.
std::optional<QString> VelmMessagingService::appVersion() const {
    try {
        return appVersionText(deps_.packageInfo());
    } catch (...) {
        Logger::warning(QStringLiteral("PackageInfo unavailable for the device registry: ") + core::currentExceptionText());
    }
    return std::nullopt;
}

// A failed lookup leaves the host name empty, and the name is then built from the platform label
// and that empty text.
QString VelmMessagingService::deviceDisplayName() const {
    QString host;
    try {
        host = deps_.computerName();
    } catch (...) {
        Logger::warning(QStringLiteral("Device name unavailable for the device registry: ") + core::currentExceptionText());
    }
    return device_naming::thisDeviceName(DeviceRegistryService::platformLabel(), host);
}

void VelmMessagingService::ensureInitialized() const {
    if (!initialized_ || !messageService_) {
        throw StateError(QStringLiteral("VelmMessagingService not initialized. Call initialize() first."));
    }
}

namespace {

// A local row that never reached the server goes; one that did stays as it is.
void withdrawUnsent(ChatSession& session, const QString& messageId, const QString& conversationId) {
    // The preview is refreshed after the delete and the watchers are notified last, so what they
    // read again reflects both.
    ChatDatabase& db = session.db();
    db.execute(QStringLiteral("DELETE FROM messages WHERE id = ? AND status IN ('failed', 'sending')"), {messageId});
    DatabaseService::instance().refreshChatPreview(conversationId);
    db.notifyTablesChanged();
}

}  // namespace

// The check stands outside the try block: a call before startup fails the task with StateError,
// while later failures come back as a MessageResult.
QCoro::Task<MessageResult> VelmMessagingService::sendTextMessage(QString text, QString recipientUserId) {
    ensureInitialized();
    // Held for the whole send: a dispose meanwhile must not free it under the send.
    std::shared_ptr<MessageService> service = messageService_;
    QString failure;
    try {
        // Taken before the first wait, to be compared afterwards with the session then in force.
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        const QString conversationId = co_await service->getOrCreateDirectConversation(recipientUserId);
        // The send takes the account signed in when it begins: after this wait that must still
        // be the one that asked, or the text would go out as the next.
        ChatSession::requireStillCurrent(session);
        MessageService::SendOptions options;
        // Chosen here so that withdrawUnsent can find exactly this row if the send answers false.
        options.providedMessageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const bool sent = co_await service->sendMessage(text, conversationId, options);
        if (sent) co_return MessageResult::succeeded(conversationId);
        // The caller is told it failed, so nothing sends it later behind the caller's back
        // (the automatic resend would, and a second try would then arrive twice).
        if (session && ChatSession::stillCurrent(session)) withdrawUnsent(*session, *options.providedMessageId, conversationId);
        // A false answer carries no reason, so the text is fixed; an exception brings its own.
        co_return MessageResult::failure(QStringLiteral("Failed to send message"));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("Failed to send text message: ") + failure);
    co_return MessageResult::failure(failure);
}

// Needs a current session's database but not a finished initialize, as the message service takes
// no part.
std::shared_ptr<LiveQuery<std::vector<Chat>>> VelmMessagingService::conversationsStream() {
    return ChatSession::requireDb().watchAllChats();
}

// Before startup and after dispose there is no service, hence no cache to clear.
void VelmMessagingService::invalidateOwnJoinedAtCache(const QString& conversationId) {
    if (messageService_) messageService_->invalidateOwnJoinedAtCache(conversationId);
}

// The timer stops first, so no new beat starts during the teardown; the service goes before the
// scope it was read from. A send under way holds its own pointer, so the service object lives
// until that send ends.
QCoro::Task<> VelmMessagingService::dispose() {
    Logger::info(QStringLiteral("Disposing VelmMessagingService..."));
    stopDeviceHeartbeat();
    if (messageService_) {
        messageService_->dispose();
        messageService_.reset();
    }
    scope_.reset();
    initialized_ = false;
    Logger::info(QStringLiteral("VelmMessagingService disposed"));
    co_return;
}

}  // namespace velm::chat
