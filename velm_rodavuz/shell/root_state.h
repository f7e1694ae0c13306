#pragma once

#include "velm_rodavuz/theme/title_bar_theme.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>

#include <memory>

namespace velm::platform {
class SystemTheme;
}

namespace velm::app {

class ActiveCallBanner;
class AuthStateProviders;
class CallRouteObserver;
class DialogService;
class FrameScheduler;
class Navigator;
class ShellState;
class SnackBarHost;
class ThemeColors;
class ThemeNotifier;
class WindowLifecycle;

// The root of the application's view: the theme in force, the title bar kept in step with
// it, the UI host (navigator, snack bars, dialogs) and the sign-in state of the first page.
class RootState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QObject* colors READ colorsObject CONSTANT)
    Q_PROPERTY(QObject* theme READ themeObject CONSTANT)
    Q_PROPERTY(QObject* navigator READ navigatorObject CONSTANT)
    Q_PROPERTY(QObject* snackBars READ snackBarsObject CONSTANT)
    Q_PROPERTY(QObject* dialogs READ dialogsObject CONSTANT)
    Q_PROPERTY(QObject* callBanner READ callBannerObject CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY pageChanged)
    Q_PROPERTY(QString loadingText READ loadingText CONSTANT)

public:
    // auth may be null when start-up stopped before the sign-in state existed.
    RootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames, AuthStateProviders* auth,
              QObject* parent = nullptr);
    ~RootState() override;

    // Re-evaluates the theme and the title bar (each build of the root view).
    void build();
    // The desktop switched between light and dark.
    void didChangePlatformBrightness();

    QString title() const { return QStringLiteral("velm"); }
    bool dark() const;
    // "Loading velm..." shows while the sign-in state loads or does not exist, and while
    // a session recovery is pending.
    bool loading() const;
    // The working half of the root state (not owned): per-user services, lifecycle,
    // tokens, recovery and connectivity.
    void setShell(ShellState* shell);
    ShellState* shell() const { return shell_; }
    // The program window's lifecycle (not owned), for the pages that follow it.
    void setLifecycle(WindowLifecycle* lifecycle) { lifecycle_ = lifecycle; }
    WindowLifecycle* lifecycle() const { return lifecycle_; }
    QString loadingText() const { return QStringLiteral("Loading velm..."); }
    const TitleBarTheme& titleBar() const { return titleBar_; }
    Navigator& navigator() const { return *navigator_; }
    SnackBarHost& snackBars() const { return *snackBars_; }
    DialogService& dialogs() const { return *dialogs_; }
    ActiveCallBanner& callBanner() const { return *callBanner_; }
    CallRouteObserver& callRoutes() const { return *callRoutes_; }

Q_SIGNALS:
    void pageChanged();

private:
    QObject* colorsObject() const;
    QObject* themeObject() const;
    QObject* navigatorObject() const;
    QObject* snackBarsObject() const;
    QObject* dialogsObject() const;
    QObject* callBannerObject() const;

    ThemeNotifier& theme_;
    platform::SystemTheme& system_;
    AuthStateProviders* auth_;
    ShellState* shell_ = nullptr;
    WindowLifecycle* lifecycle_ = nullptr;
    TitleBarTheme titleBar_;
    std::unique_ptr<ThemeColors> colors_;
    std::unique_ptr<Navigator> navigator_;
    std::unique_ptr<SnackBarHost> snackBars_;
    std::unique_ptr<DialogService> dialogs_;
    // Over the root navigator: the bar of a live call, and the call screen opened by itself.
    std::unique_ptr<ActiveCallBanner> callBanner_;
    std::unique_ptr<CallRouteObserver> callRoutes_;
    ScreenScope scope_;
};

}  // namespace velm::app
