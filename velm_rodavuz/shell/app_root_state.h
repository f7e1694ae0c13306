#pragma once

#include "velm_rodavuz/shell/root_state.h"

#include <memory>

namespace velm::app {

class AuthWrapper;
class AuthWrapperServices;

// The root state with the sign-in routing of the first page, for the root view.
class AppRootState : public RootState {
    Q_OBJECT
    Q_PROPERTY(QObject* authWrapper READ authWrapperObject CONSTANT)

public:
    // auth: the watched sign-in values (null when start-up stopped before they existed;
    // the first page then stays on the loading screen).
    AppRootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames, AuthStateProviders* auth,
                 std::shared_ptr<AuthWrapperServices> services, QObject* parent = nullptr);
    ~AppRootState() override;

    AuthWrapper* authWrapper() const { return authWrapper_.get(); }

private:
    QObject* authWrapperObject() const;
    std::unique_ptr<AuthWrapper> authWrapper_;
};

}  // namespace velm::app
