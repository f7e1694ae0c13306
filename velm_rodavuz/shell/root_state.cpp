/*
 * Owns the root view's UI host and keeps its colours and title bar in step with the chosen theme
 * mode and the system's brightness. The constructor puts the first page on the navigator, gives
 * the shared media viewer its two editor callbacks, subscribes to theme, system and sign-in
 * changes, and then builds once. A change of mode or brightness ends in build(), while a change of
 * sign-in or recovery state ends in pageChanged, which makes the view read loading() again. The
 * shell is attached later through setShell() and may be absent.
 */
#include "velm_rodavuz/shell/root_state.h"

#include "platform/system_theme.h"
#include "velm_rodavuz/screens/calls/active_call_banner.h"
#include "velm_rodavuz/screens/calls/call_route_observer.h"
#include "velm_rodavuz/screens/chat/image_editor_screen.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/shell/shell_state.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/theme/theme_notifier.h"

#include <QPointer>

namespace velm::app {

RootState::RootState(ThemeNotifier& theme, platform::SystemTheme& system, FrameScheduler& frames,
                     AuthStateProviders* auth, QObject* parent)
    : QObject(parent),
      theme_(theme),
      system_(system),
      auth_(auth),
      titleBar_(frames),
      colors_(std::make_unique<ThemeColors>()),
      navigator_(std::make_unique<Navigator>()),
      snackBars_(std::make_unique<SnackBarHost>()),
      dialogs_(std::make_unique<DialogService>(*navigator_)) {
    navigator_->push(QStringLiteral("AuthWrapper"));
    // A QPointer becomes null when its object is destroyed, so this function yields null rather
    // than a dangling host.
    QPointer<SnackBarHost> snacks(snackBars_.get());
    auto snackHost = [snacks]() -> SnackBarHost* { return snacks.data(); };
    callBanner_ = std::make_unique<ActiveCallBanner>(*navigator_, snackHost);
    callRoutes_ = std::make_unique<CallRouteObserver>(*navigator_, snackHost);
    // The full-screen picture's Edit opens the editor over every page of this window.
    QPointer<Navigator> navigator(navigator_.get());
    QPointer<SnackBarHost> snackBars(snackBars_.get());
    // The viewer is reached through a static instance(), so its callbacks capture guarded pointers
    // instead of this; the destructor replaces them with empty ones.
    MediaViewer::instance().setImageEditor([navigator, snackBars](QString path) {
        return ImageEditorScreen::open(navigator, snackBars, std::move(path));
    });
    MediaViewer::instance().setMarkerEditor([navigator, snackBars](QString path) {
        return ImageEditorScreen::open(navigator, snackBars, std::move(path), true, ImageEditorToolbarMode::markerOnly);
    });
    // scope_ is the last member declared and so the first destroyed, before the colours and title
    // bar that build() touches.
    scope_.keep(connect(&theme_, &ThemeNotifier::modeChanged, this, &RootState::build));
    scope_.keep(connect(&system_, &platform::SystemTheme::changed, this, &RootState::didChangePlatformBrightness));
    if (auth_) scope_.keep(connect(auth_, &AuthStateProviders::authLoadingChanged, this, &RootState::pageChanged));
    // No signal has fired yet, so the first colours have to be computed directly.
    build();
}

RootState::~RootState() {
    MediaViewer::instance().setImageEditor({});
    MediaViewer::instance().setMarkerEditor({});
}

// A system that reports no preference counts as light.
bool RootState::dark() const { return TitleBarTheme::wantsDark(theme_.mode(), system_.prefersDark().value_or(false)); }

void RootState::build() {
    colors_->setDark(dark());
    titleBar_.update(theme_.mode(), system_.prefersDark().value_or(false));
}

void RootState::didChangePlatformBrightness() {
    if (scope_.alive()) build();
}

// Without a shell the sign-in state alone decides; with one, a finished sign-in still shows as
// loading while its recovery is pending.
bool RootState::loading() const { return !auth_ || auth_->authLoading() || (shell_ && shell_->recoveryPending()); }

void RootState::setShell(ShellState* shell) {
    // The old shell's signals are cut before the pointer changes, so a replaced shell cannot
    // refresh the page. Null detaches the shell.
    if (shell_) disconnect(shell_, nullptr, this, nullptr);
    shell_ = shell;
    if (shell_) connect(shell_, &ShellState::recoveryPendingChanged, this, &RootState::pageChanged);
    // The new shell may already differ in its pending state without signalling it.
    Q_EMIT pageChanged();
}

QObject* RootState::colorsObject() const { return colors_.get(); }
QObject* RootState::themeObject() const { return &theme_; }
QObject* RootState::navigatorObject() const { return navigator_.get(); }
QObject* RootState::snackBarsObject() const { return snackBars_.get(); }
QObject* RootState::dialogsObject() const { return dialogs_.get(); }
QObject* RootState::callBannerObject() const { return callBanner_.get(); }

}  // namespace velm::app
