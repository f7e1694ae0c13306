#pragma once

#include "velm_rodavuz/shell/root_state.h"

#include <memory>

namespace velm::app {

class AuthWrapper;
class AuthWrapperServices;

// The root state with the sign-in routing of the first page, for the root view.
class AppRootState : public RootState {
    Q_OBJECT
    Q_PROPERTY(QObject* authWrapper READ authWrapperObject NOTIFY authWrapperChanged)

public:
    // auth: the watched sign-in values (null when start-up stopped before they existed;
    // the first page then stays on the loading screen).
    AppRootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames, AuthStateProviders* auth,
                 std::shared_ptr<AuthWrapperServices> services, QObject* parent = nullptr);
    ~AppRootState() override;

    // Starts the sign-in routing. Its first route may build home at once (a signed-in,
    // set-up user), and home reaches the root through its owner: so it runs only once the
    // root is fully built and held, never from the constructor. Once; null routing before.
    void startRouting();
    AuthWrapper* authWrapper() const { return authWrapper_.get(); }

Q_SIGNALS:
    void authWrapperChanged();

private:
    QObject* authWrapperObject() const;
    AuthStateProviders* auth_;
    FrameScheduler& frames_;
    std::shared_ptr<AuthWrapperServices> services_;
    std::unique_ptr<AuthWrapper> authWrapper_;
};

}  // namespace velm::app
