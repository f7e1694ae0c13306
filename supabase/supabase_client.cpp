/*
 * Builds the auth and realtime clients over one transport and keeps the realtime token in step
 * with auth: authStateChanged leads to onAuthState, which calls setAuth. REST, storage and
 * functions clients are made afresh on each call, with headers() read at that moment. The static
 * methods manage one instance per thread in a ThreadContext slot, which initialize() must fill
 * before instance() can be used.
 */
#include "supabase/supabase_client.h"

#include "platform/secure_store.h"

#include "core/thread_context.h"

#include <stdexcept>

namespace velm::supabase {

namespace {
// The per-thread slot; a null client means not initialized or already disposed.
struct ThreadClient {
    std::unique_ptr<SupabaseClient> client;
};
}  // namespace

SupabaseClient::SupabaseClient(QUrl url, QString anonKey, SupabaseClientOptions options)
    : url_(std::move(url)), anonKey_(std::move(anonKey)),
      transport_(options.transport ? std::move(options.transport) : std::make_shared<QtHttpTransport>()) {
    platform::SecureStore* store = options.secureStore ? options.secureStore : &platform::SecureStore::instance();
    auth_ = std::make_unique<AuthClient>(url_, anonKey_, transport_, store);
    realtime_ = std::make_unique<RealtimeClient>(url_, anonKey_, transport_);
    // Connected after realtime_ exists, since onAuthState uses it without a null check.
    QObject::connect(auth_.get(), &AuthClient::authStateChanged, this, [this](const AuthState& s) { onAuthState(s); });
}

SupabaseClient::~SupabaseClient() = default;

void SupabaseClient::onAuthState(const AuthState& state) {
    switch (state.event) {
    case AuthChangeEvent::signedIn:
    case AuthChangeEvent::tokenRefreshed:
    case AuthChangeEvent::initialSession:
        // An initial session event without a session leaves the realtime token as it was; only
        // signedOut clears it, which puts realtime back on the anonymous key.
        if (state.session) realtime_->setAuth(state.session->accessToken);
        break;
    case AuthChangeEvent::signedOut:
        realtime_->setAuth(std::nullopt);
        break;
    }
}

HttpHeaders SupabaseClient::headers() const {
    // The session is read anew on each call. The result is a copy, so a client built from it does
    // not follow a later token refresh; call rest(), storage() or functions() again for that.
    const auto& session = auth_->currentSession();
    const QString bearer = session ? session->accessToken : anonKey_;
    return {{"apikey", anonKey_.toUtf8()}, {"Authorization", "Bearer " + bearer.toUtf8()}};
}

PostgrestClient SupabaseClient::rest() const {
    return PostgrestClient(PostgrestTarget{serviceUrl(url_, QStringLiteral("/rest/v1")), headers(), {}, transport_});
}

StorageClient SupabaseClient::storage() const {
    return StorageClient(BackendEndpoint(url_, QStringLiteral("/storage/v1"), headers(), transport_));
}

FunctionsClient SupabaseClient::functions() const {
    return FunctionsClient(BackendEndpoint(url_, QStringLiteral("/functions/v1"), headers(), transport_));
}

QCoro::Task<SupabaseClient*> SupabaseClient::initialize(QUrl url, QString anonKey, SupabaseClientOptions options) {
    auto& slot = core::ThreadContext::local<ThreadClient>();
    if (slot.client) co_return slot.client.get();
    // The slot is filled before the session restore is awaited. A second call during that wait
    // therefore gets the same client at once, without waiting for the restore, and its own
    // arguments are ignored.
    slot.client = std::make_unique<SupabaseClient>(std::move(url), std::move(anonKey), std::move(options));
    SupabaseClient* client = slot.client.get();
    co_await client->auth().initialize();
    co_return client;
}

SupabaseClient& SupabaseClient::instance() {
    auto& slot = core::ThreadContext::local<ThreadClient>();
    if (!slot.client) throw std::logic_error("the backend client is not initialized");
    return *slot.client;
}

// True from the moment the slot is filled, even while the stored session is still being restored.
bool SupabaseClient::isInitialized() { return bool(core::ThreadContext::local<ThreadClient>().client); }

// Destroys the client, so pointers from initialize() and references from instance() on this thread
// must not be used afterwards. A later initialize() makes a new one.
void SupabaseClient::dispose() { core::ThreadContext::local<ThreadClient>().client.reset(); }

}  // namespace velm::supabase
