#include "velm_rodavuz/providers/sign_in_state.h"

#include "velm_login/providers/auth_provider.h"

namespace velm::app {

ProviderSignInState::ProviderSignInState(login::VelmAuthProvider& provider, QObject* parent)
    : SignInState(parent), provider_(&provider), user_(provider.user()) {
    connect(&provider, &login::VelmAuthProvider::changed, this, &ProviderSignInState::onChanged);
}

bool ProviderSignInState::isAuthenticated() const { return provider_ && provider_->isAuthenticated(); }

std::optional<login::User> ProviderSignInState::currentUser() const {
    if (!provider_) return std::nullopt;
    return provider_->user();
}

QCoro::Task<> ProviderSignInState::recheckAuthState() {
    QPointer<login::VelmAuthProvider> provider = provider_;
    if (provider) co_await provider->recheckAuthState();
}

QCoro::Task<> ProviderSignInState::signOut() {
    QPointer<login::VelmAuthProvider> provider = provider_;
    if (provider) co_await provider->signOut();
}

void ProviderSignInState::onChanged() {
    std::optional<login::User> now = currentUser();
    if (now == user_) return;
    std::optional<login::User> previous = std::exchange(user_, now);
    Q_EMIT userChanged(previous, now);
}

}  // namespace velm::app
