#include "velm_rodavuz/providers/auth_providers.h"

#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"

#include <stdexcept>

namespace velm::app {

namespace {
std::shared_ptr<login::VelmAuthProvider>& shared() {
    static std::shared_ptr<login::VelmAuthProvider> provider;
    return provider;
}
}  // namespace

login::VelmAuthProvider& initializeSharedAuthProvider(supabase::SupabaseClient& client) {
    auto service = std::make_shared<login::VelmAuthService>(client);
    shared() = std::make_shared<login::VelmAuthProvider>(std::move(service));
    return *shared();
}

login::VelmAuthProvider& sharedAuthProvider() {
    if (!shared()) throw std::logic_error(kAuthProviderNotInitialized);
    return *shared();
}

void setSharedAuthProviderForTesting(std::shared_ptr<login::VelmAuthProvider> provider) {
    shared() = std::move(provider);
}

AuthStateProviders::AuthStateProviders(QObject* parent) : AuthStateProviders(sharedAuthProvider(), parent) {}

AuthStateProviders::AuthStateProviders(login::VelmAuthProvider& source, QObject* parent)
    : QObject(parent), source_(source) {
    isAuthenticated_ = source_.isAuthenticated();
    currentUser_ = source_.user();
    authError_ = source_.error();
    authLoading_ = source_.isLoading();
    connect(&source_, &login::VelmAuthProvider::changed, this, &AuthStateProviders::recompute);
}

void AuthStateProviders::recompute() {
    // Every value is taken before any signal goes out, so a watcher of one sees the others
    // already current.
    bool authChanged = std::exchange(isAuthenticated_, source_.isAuthenticated()) != isAuthenticated_;
    bool userChanged = std::exchange(currentUser_, source_.user()) != currentUser_;
    bool errorChanged = std::exchange(authError_, source_.error()) != authError_;
    bool loadingChanged = std::exchange(authLoading_, source_.isLoading()) != authLoading_;
    if (authChanged) Q_EMIT isAuthenticatedChanged();
    if (userChanged) Q_EMIT currentUserChanged();
    if (errorChanged) Q_EMIT authErrorChanged();
    if (loadingChanged) Q_EMIT authLoadingChanged();
}

}  // namespace velm::app
