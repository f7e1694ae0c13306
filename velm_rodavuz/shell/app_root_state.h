#pragma once

#include "velm_rodavuz/shell/root_state.h"

#include <memory>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class AuthWrapper;
class AuthWrapperServices;

// The root state with the sign-in routing of the first page, for the root view.
class AppRootState : public RootState {
    Q_OBJECT
    Q_PROPERTY(QObject* authWrapper READ authWrapperObject NOTIFY authWrapperChanged)
    // Why start-up stopped, or empty: the first page says it instead of loading for good.
    Q_PROPERTY(QString startUpError READ startUpError NOTIFY startUpErrorChanged)

public:
    // auth: the watched sign-in values (null when start-up stopped before they existed;
    // the first page then shows the start-up error).
    AppRootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames, AuthStateProviders* auth,
                 std::shared_ptr<AuthWrapperServices> services, QObject* parent = nullptr);
    ~AppRootState() override;

    // Starts the sign-in routing. Its first route may build home at once (a signed-in,
    // set-up user), and home reaches the root through its owner: so it runs only once the
    // root is fully built and held, never from the constructor. Once; null routing before.
    // scope: the program's providers, through which home's split view takes the chat a
    // screen over it (Contacts, New Chat) asks to open.
    void startRouting(core::ProviderScope* scope = nullptr);
    AuthWrapper* authWrapper() const { return authWrapper_.get(); }
    QString startUpError() const { return startUpError_; }
    void setStartUpError(QString error);

Q_SIGNALS:
    void authWrapperChanged();
    void startUpErrorChanged();

private:
    QObject* authWrapperObject() const;
    AuthStateProviders* auth_;
    FrameScheduler& frames_;
    std::shared_ptr<AuthWrapperServices> services_;
    std::unique_ptr<AuthWrapper> authWrapper_;
    QString startUpError_;
};

}  // namespace velm::app
