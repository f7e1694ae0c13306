/*
 * Adds an AuthWrapper to the root state and hands it the navigator, dialogs and snack bars it
 * works with; without auth providers none is made.
 */
#include "velm_rodavuz/screens/app_root_state.h"

#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth_wrapper.h"

namespace velm::app {

AppRootState::AppRootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames,
                           AuthStateProviders* auth, std::shared_ptr<AuthWrapperServices> services, QObject* parent)
    : RootState(theme, system, frames, auth, parent) {
    if (!auth) return;
    authWrapper_ = std::make_unique<AuthWrapper>(
        AuthWrapper::Host{sharedAuthProvider(), *auth, navigator(), dialogs(), snackBars(), frames, nullptr},
        std::move(services));
}

AppRootState::~AppRootState() = default;

// Null when the object was built without auth providers, so callers must expect that.
QObject* AppRootState::authWrapperObject() const { return authWrapper_.get(); }

}  // namespace velm::app
