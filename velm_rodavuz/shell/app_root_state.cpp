/*
 * Gives the root state its sign-in routing and its start-up error text. startRouting builds the
 * one AuthWrapper from the providers and root services held here, and the view learns of it
 * through authWrapperChanged.
 */
#include "velm_rodavuz/shell/app_root_state.h"

#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/shell/shell_state.h"

#include <QPointer>

namespace velm::app {

namespace {

// Through the root state's working half when there is one, so no session recovery undoes it.
QCoro::Task<> signOutByUser(QPointer<AppRootState> root) {
    // The root may already be destroyed when the user signs out, which leaves the QPointer null.
    // The shared provider then signs out directly.
    if (ShellState* shell = root ? root->shell() : nullptr) {
        co_await shell->signOutByUser();
        co_return;
    }
    co_await sharedAuthProvider().signOut();
}

}  // namespace

AppRootState::AppRootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames,
                           AuthStateProviders* auth, std::shared_ptr<AuthWrapperServices> services, QObject* parent)
    : RootState(theme, system, frames, auth, parent), auth_(auth), frames_(frames), services_(std::move(services)) {}

void AppRootState::startRouting(core::ProviderScope* scope) {
    if (!auth_ || authWrapper_) return;
    AuthWrapper::Host host{sharedAuthProvider(), *auth_, navigator(), dialogs(), snackBars(), frames_, scope};
    QPointer<AppRootState> self(this);
    host.signOut = [self]() { return signOutByUser(self); };
    authWrapper_ = std::make_unique<AuthWrapper>(std::move(host), services_);
    Q_EMIT authWrapperChanged();
}

// Defined here because the unique_ptr member needs the complete AuthWrapper type to delete it, and
// the header only declares that class.
AppRootState::~AppRootState() = default;

void AppRootState::setStartUpError(QString error) {
    if (error == startUpError_) return;
    startUpError_ = std::move(error);
    Q_EMIT startUpErrorChanged();
}

QObject* AppRootState::authWrapperObject() const { return authWrapper_.get(); }

}  // namespace velm::app
