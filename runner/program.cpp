#include "runner/program.h"

#include "core/activity.h"
#include "core/async.h"
#include "core/provider_scope.h"
#include "core/providers.h"
#include "core/worker.h"
#include "platform/application_activation.h"
#include "platform/font_files.h"
#include "platform/desktop_call_screen.h"
#include "platform/freedesktop_notifications.h"
#include "platform/launcher_badge.h"
#include "platform/preferences.h"
#include "platform/quit_requests.h"
#include "platform/share_intake.h"
#include "platform/single_instance.h"
#include "platform/system_theme.h"
#include "platform/termination_signals.h"
#include "platform/user_data_folders.h"
#include "supabase/supabase_client.h"
#include "runner/build_version.h"
#include "runner/engine_host_window.h"
#include "runner/window_activation.h"
#include "runner/window_theme.h"
#include "velm_rodavuz/services/media_session_setup.h"
#include "velm_rodavuz/utils/window_event_activity.h"
#include "velm_rodavuz/main/app_main.h"
#include "velm_rodavuz/main/env_file.h"
#include "velm_rodavuz/main/error_hooks.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/main/window_close_handler.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/providers/sign_in_state.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/screens/calendar/calendar_screen.h"
#include "velm_rodavuz/screens/students/student_screens_host.h"
#include "velm_rodavuz/screens/chat/bubbles/service_media_transfer_hooks.h"
#include "velm_rodavuz/screens/calls/call_route_observer.h"
#include "velm_rodavuz/screens/chat/chat_screen_section.h"
#include "velm_rodavuz/screens/group_info/group_info_section.h"
#include "velm_rodavuz/screens/home/home_sections.h"
#include "velm_rodavuz/shell/notification_routing.h"
#include "velm_rodavuz/shell/share_routing.h"
#include "velm_rodavuz/screens/share_target/share_target_section.h"
#include "velm_rodavuz/shell/shell_state.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/utils/log_store.h"
#include "velm_rodavuz/services/app_lifecycle.h"
#include "velm_rodavuz/services/backend_session.h"
#include "velm_rodavuz/services/chat_shell_services.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_login/models/user.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/screens/settings/settings_backend.h"
#include "velm_rodavuz/screens/linking/linking_section.h"
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/user_avatar.h"
#include "velm_chat/services/background/window_state.h"
#include "velm_chat/services/call/callkit_avatar.h"

#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QSessionManager>

#include <memory>

namespace velm::runner {

namespace {

constexpr char kInstanceName[] = "velm_chat_single_instance_mutex";

}  // namespace

void exitOnceTheLoopRuns(int code) {
    // An exit asked for before the event loop runs would be lost: the loop would then start
    // and keep a process without a window.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

// Everything the running program keeps alive, in the order it is torn down in reverse.
struct Program {
    platform::SingleInstance instance{QString::fromLatin1(kInstanceName)};
    platform::PortalSystemTheme systemTheme;
    WindowTheme windowTheme{systemTheme};
    // The window's engine outlives the window; the root view's QML loads on it early.
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQmlComponent> rootViewLoad;
    std::unique_ptr<QQmlComponent> chatScreenAhead;
    std::unique_ptr<EngineHostWindow> window;
    std::unique_ptr<app::ThemeNotifier> themeNotifier;
    std::unique_ptr<app::AuthStateProviders> auth;
    // Before the root: the screens the root holds read it.
    core::ProviderScope scope;
    // The media bubbles' taps reach the transfer managers and the scope's message service.
    app::ServiceMediaTransferHooks mediaTransferHooks{scope};
    // The root state's working half and what it works through; it outlives the root,
    // which only points at it.
    std::unique_ptr<app::AuthClientSession> backendSession;
    std::unique_ptr<app::ProviderSignInState> signIn;
    std::unique_ptr<app::ChatShellServices> shellServices;
    std::unique_ptr<app::ShellState> shell;
    std::unique_ptr<app::AppRootState> root;
    app::WindowLifecycle lifecycle;
    std::unique_ptr<app::WindowCloseHandler> closeHandler;
    // SIGTERM, SIGHUP and SIGINT end the process through the same shut-down as the close.
    std::unique_ptr<platform::TerminationSignals> terminationSignals;
    // The session's "die" and the platform's quit: the same shut-down, not an abrupt end.
    std::unique_ptr<platform::QuitRequests> quitRequests;
    // The desktop's notifications and badge, and where a tap on a notification leads.
    std::unique_ptr<platform::FreedesktopNotifications> notifications;
    // The program's name on the session bus: a notification opened from the desktop while
    // no window runs starts the program through it.
    std::unique_ptr<platform::ApplicationActivation> activation;
    std::unique_ptr<platform::LauncherBadge> badge;
    // An incoming call rings as the desktop's incoming-call notification.
    std::unique_ptr<platform::DesktopCallScreen> callScreen;
    std::unique_ptr<app::NotificationRouting> notificationRouting;
    // What the program was started with to share, and what later starts hand over.
    std::unique_ptr<platform::ShareIntake> shareIntake;
    std::unique_ptr<app::ShareRouting> shareRouting;
    // Expires with the program: a start-up step that resumes later finds it gone.
    std::shared_ptr<char> alive = std::make_shared<char>();

    // The views go first: a page torn down after its state would call into nothing.
    ~Program() {
        if (window) window->unloadRootView();
        shareRouting.reset();
        app::MediaTransferHooks::install(nullptr);
        notificationRouting.reset();
        platform::LocalNotifications::install(nullptr);
        activation.reset();
        platform::NativeCallScreen::install(nullptr);
        chat::WindowState::instance().set(std::nullopt);
        platform::AppBadge::install(nullptr);
        // The root goes before the scope its screens read, and so do the screens that its
        // sections and split view leave for deletion after the frame they were drawn in (no
        // frame comes any more): a start-up step's late answer, the block cache's say, would
        // otherwise reach a screen whose scope is gone.
        root.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

namespace {

// The per-user services, lifecycle, token refresh and recovery behind the root view.
// Nothing of it runs when start-up stopped before the sign-in state existed.
void startShell(Program* program) {
    if (!program->auth || !supabase::SupabaseClient::isInitialized()) return;
    program->backendSession = std::make_unique<app::AuthClientSession>(&supabase::SupabaseClient::instance().auth());
    program->signIn = std::make_unique<app::ProviderSignInState>(app::sharedAuthProvider());
    program->shellServices = std::make_unique<app::ChatShellServices>(program->scope);
    app::ShellDependencies deps;
    deps.backend = program->backendSession.get();
    deps.signIn = program->signIn.get();
    deps.services = program->shellServices.get();
    deps.pushSource = &app::programPushSource();
    program->shell = std::make_unique<app::ShellState>(std::move(deps));
    program->root->setShell(program->shell.get());
    app::ShellState* shell = program->shell.get();
    QObject::connect(&program->lifecycle, &app::WindowLifecycle::stateChanged, shell,
                     [shell](app::AppLifecycleState state) { shell->didChangeAppLifecycleState(state); });
    // Back in the foreground during a call: its screen opens again.
    QObject::connect(&program->lifecycle, &app::WindowLifecycle::stateChanged, shell, [program](app::AppLifecycleState state) {
        if (state == app::AppLifecycleState::resumed && program->root) program->root->callRoutes().onAppResumed();
    });
    shell->initState(app::FrameScheduler::instance());
}

QCoro::Task<> refreshOpenChat(Program* program, QString chatId) {
    if (!program->shellServices) co_return;
    co_await program->shellServices->refreshOpenChat(chatId);
}

// Desktop notifications and the badge, and the routing of taps on notifications to the chat
// or the contacts screen (started with startNotificationLaunch).
void startNotifications(Program* program) {
    program->notifications = std::make_unique<platform::FreedesktopNotifications>(QDBusConnection::sessionBus(),
                                                                                  QStringLiteral("velm chat"));
    platform::LocalNotifications::install(program->notifications.get());
    EngineHostWindow* window = program->window.get();
    if (program->activation) {
        program->notifications->followActivation(program->activation.get());
        QObject::connect(program->activation.get(), &platform::ApplicationActivation::activated, window,
                         [window]() { window->bringToFront(); });
    }
    program->badge = std::make_unique<platform::LauncherBadge>(
        QDBusConnection::sessionBus(), QStringLiteral("velm-chat"), [window](int count) {
            const QString title = QString::fromLatin1(EngineHostWindow::kTitle);
            window->setTitle(count > 0 ? title + QStringLiteral(" (") + QString::number(count) + QStringLiteral(")")
                                       : title);
        });
    platform::AppBadge::install(program->badge.get());

    platform::DesktopCallScreen::Hooks callHooks;
    callHooks.requestAttention = [window]() { window->alert(0); };
    callHooks.bringForward = [window]() { window->bringToFront(); };
    callHooks.pictureFile = [](const QString& callerId, const QString& name, const QString&) -> std::optional<QString> {
        if (!callerId.isEmpty()) {
            if (auto cached = app::AvatarCache::shared().trySynchronousCachedPathForLogicalId(callerId)) return cached;
        }
        return chat::callkit_avatar::generateLetterAvatar(name, callerId);
    };
    program->callScreen = std::make_unique<platform::DesktopCallScreen>(QDBusConnection::sessionBus(),
                                                                        QStringLiteral("velm chat"), std::move(callHooks));
    platform::NativeCallScreen::install(program->callScreen.get());

    app::NotificationRoutingHost host;
    host.navigator = [program]() -> app::Navigator* { return program->root ? &program->root->navigator() : nullptr; };
    host.desktopLayout = app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }).desktopLayout;
    host.selectInSplitView = [program](const QVariantMap& selection) {
        core::setProviderValue(program->scope, chat::pendingChatSelectionProvider, std::optional<QVariantMap>(selection));
    };
    host.raiseWindow = [window]() { window->bringToFront(); };
    host.refreshOpenChat = [program](QString chatId) { return refreshOpenChat(program, std::move(chatId)); };
    host.invalidateChatList = [program]() { program->scope.invalidate(chat::chatsStreamProvider); };
    host.homeShown = [program]() {
        const app::AuthWrapper* routing = program->root ? program->root->authWrapper() : nullptr;
        return routing && routing->page() == app::AuthPage::home;
    };
    program->notificationRouting = std::make_unique<app::NotificationRouting>(std::move(host));
}

// The taps' handlers, before the first account's start (after the first frame) looks for
// them; the notification that started the program opens once the signed-in home shows,
// and without one the taps stored before are routed.
void startNotificationLaunch(Program* program) {
    app::NotificationRouting* routing = program->notificationRouting.get();
    if (app::AuthWrapper* wrapper = program->root->authWrapper()) {
        QObject::connect(wrapper, &app::AuthWrapper::pageChanged, program->window.get(), [wrapper, routing]() {
            if (wrapper->page() == app::AuthPage::home) routing->homeAvailable();
        });
    }
    core::start(routing->initNotificationHandling(), QStringLiteral("notification handling"));
}

// Shared content goes to the "send to" screen once the signed-in home shows.
void startShareIntake(Program* program) {
    EngineHostWindow* window = program->window.get();
    app::ShareRoutingHost host;
    host.navigator = [program]() -> app::Navigator* { return program->root ? &program->root->navigator() : nullptr; };
    host.homeShown = [program]() {
        const app::AuthWrapper* routing = program->root ? program->root->authWrapper() : nullptr;
        return routing && routing->page() == app::AuthPage::home;
    };
    host.raiseWindow = [window]() { window->bringToFront(); };
    program->shareRouting = std::make_unique<app::ShareRouting>(*program->shareIntake, std::move(host));
    if (app::AuthWrapper* routing = program->root->authWrapper()) {
        app::ShareRouting* shares = program->shareRouting.get();
        QObject::connect(routing, &app::AuthWrapper::pageChanged, shares, [routing, shares]() {
            if (routing->page() == app::AuthPage::home) shares->homeAvailable();
        });
    }
    program->shareRouting->initShareIntentHandling();
}

// The user's sign-out from settings goes through the shell, so no stored token or session
// recovery outlives it.
QCoro::Task<> signOutFromSettings(Program* program) {
    if (program->shell) {
        co_await program->shell->signOutByUser();
        co_return;
    }
    co_await app::sharedAuthProvider().signOut();
}

app::SettingsHost settingsHost(Program* program) {
    app::SettingsHost host;
    host.theme = [program]() -> app::ThemeNotifier& { return *program->themeNotifier; };
    host.snackBars = [program]() -> app::SnackBarHost& { return program->root->snackBars(); };
    host.dialogs = [program]() -> app::DialogService& { return program->root->dialogs(); };
    host.navigator = [program]() -> app::Navigator& { return program->root->navigator(); };
    host.backend = [program]() {
        return app::chatSettingsBackend(program->scope, [program]() { return signOutFromSettings(program); });
    };
    host.currentUser = [program]() -> std::optional<login::User> {
        if (!program->auth) return std::nullopt;
        return program->auth->currentUser();
    };
    return host;
}

app::LinkingSectionHost linkingSectionHost(Program* program) {
    app::LinkingSectionHost host;
    host.linking = app::programLinkingHost();
    host.linking.lifecycle = &program->lifecycle;
    host.navigator = [program]() -> app::Navigator& { return program->root->navigator(); };
    host.dialogs = [program]() -> app::DialogService& { return program->root->dialogs(); };
    host.snackBars = [program]() -> app::SnackBarHost& { return program->root->snackBars(); };
    host.currentUserId = [program]() -> std::optional<QString> {
        if (!program->auth) return std::nullopt;
        const auto user = program->auth->currentUser();
        if (!user) return std::nullopt;
        return user->id;
    };
    return host;
}

QCoro::Task<> startProgram(Program* program) {
    // The program can be torn down while a step is awaited (a quit during start-up, a
    // second program in the same process): nothing of it is touched after it went.
    const std::weak_ptr<char> alive = program->alive;
    // The icons' font from its plain file (WOFF2 copies cost every drawing thread an unpacking),
    // chosen beside the start's first steps and before the root view reads any font.
    const auto preferPlainIconFont = [] { return platform::preferPlainFontFiles({QStringLiteral("Material Icons")}); };
    auto iconFontFiles = core::runOnWorker(preferPlainIconFont);
    const QStringList shared =
        platform::share_intake::shareArguments(QCoreApplication::arguments().mid(1), QDir::currentPath());
    if (!program->instance.acquire()) {
        bool handedOver = co_await program->instance.handOver(shared, activationTokenOfThisStart());
        if (alive.expired()) co_return;
        if (handedOver) {
            exitOnceTheLoopRuns(0);
            co_return;
        }
        // A hung or vanished instance: this start goes on as a second one.
    }
    // Held from the start: an opening the bus queued for the name arrives once it is held.
    program->activation = std::make_unique<platform::ApplicationActivation>(QDBusConnection::sessionBus());
    platform::migrateLegacyDataFolder(platform::UserDataFolders::system());
    program->shareIntake = std::make_unique<platform::ShareIntake>(shared);
    // Before the window, whose graphics set-up (the GL driver's loading) then runs beside it.
    co_await app::readStoredAccountsChatListAhead();
    if (alive.expired()) co_return;

    // The root view's files, imports and plugins load on the engine's loader thread while the
    // window's graphics set-up holds this one; the view's own load then finds them loaded.
    program->engine = std::make_unique<QQmlEngine>();
    program->rootViewLoad =
        std::make_unique<QQmlComponent>(program->engine.get(), app::rootViewUrl(), QQmlComponent::Asynchronous);
    program->window = std::make_unique<EngineHostWindow>(program->windowTheme, program->engine.get());
    if (!program->window->open(QString::fromLatin1(EngineHostWindow::kTitle), QPoint(10, 10), QSize(1280, 720))) {
        exitOnceTheLoopRuns(1);
        co_return;
    }
    QObject::connect(&program->systemTheme, &platform::SystemTheme::changed, program->window.get(),
                     [program]() { program->windowTheme.applySystemTheme(); });
    program->instance.listen();
    QObject::connect(&program->instance, &platform::SingleInstance::activationRequested, program->window.get(),
                     [program](const QString& token) { program->window->bringToFront(token); });
    QObject::connect(&program->instance, &platform::SingleInstance::shareRequested, program->shareIntake.get(),
                     [program](const QStringList& items) { program->shareIntake->deliver(items); });

    auto shutdown = []() { return app::gracefulShutdown(); };
    auto exit = [](int code) { QCoreApplication::exit(code); };
    program->closeHandler = std::make_unique<app::WindowCloseHandler>(shutdown, exit);
    program->window->setCloseHandler([program]() {
        core::start(program->closeHandler->onWindowClose(), QStringLiteral("window close"));
    });
    const auto exitRequested = [program](const QString& why) {
        // A second request while the first shuts down (a signal, then the session's end).
        if (program->closeHandler->isClosing()) return;
        app::Logger::info(QStringLiteral("EXIT: ") + why + QStringLiteral(" — shutting down"));
        core::start(program->closeHandler->onExitRequest(), QStringLiteral("exit request"));
    };
    program->terminationSignals = std::make_unique<platform::TerminationSignals>();
    QObject::connect(program->terminationSignals.get(), &platform::TerminationSignals::requested, program->window.get(),
                     [exitRequested](int number) { exitRequested(QStringLiteral("signal %1").arg(number)); });
    // A session that is ending asks first that what is kept be written; it may still be
    // cancelled then, so the program goes on until the session tells it to end.
    QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, program->window.get(), [](QSessionManager&) {
        platform::Preferences::instance().flush();
        core::start(chat::LogStore::flush(), QStringLiteral("session save"));
    });
    program->quitRequests = std::make_unique<platform::QuitRequests>();
    QObject::connect(program->quitRequests.get(), &platform::QuitRequests::requested, program->window.get(),
                     [exitRequested]() { exitRequested(QStringLiteral("the desktop session is ending")); });

    const QString startUpError = co_await app::startApplication(app::EnvFile::defaultPath());
    if (alive.expired()) co_return;
    // People's discs show the pictures this device holds.
    app::setAvatarSources(app::liveUserAvatarSources());

    program->themeNotifier = std::make_unique<app::ThemeNotifier>();
    try {
        program->auth = std::make_unique<app::AuthStateProviders>();
    } catch (const std::logic_error&) {
        // Start-up stopped before the sign-in state existed (logged there).
    }
    // The root first, held before anything reads it: the sections reach it through the
    // program, and its routing (which may build home at once) starts only afterwards.
    program->root = std::make_unique<app::AppRootState>(*program->themeNotifier, program->systemTheme,
                                                        app::FrameScheduler::instance(), program->auth.get(),
                                                        app::chatAuthWrapperServices());
    program->root->setStartUpError(startUpError);
    program->root->setLifecycle(&program->lifecycle);
    app::defineChatListSection(
        program->scope, [program]() -> app::Navigator& { return program->root->navigator(); },
        [program]() -> app::SnackBarHost& { return program->root->snackBars(); },
        [program]() -> app::DialogService& { return program->root->dialogs(); }, &program->lifecycle);
    app::definePeopleSections(program->scope, app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }));
    app::defineGroupSections(program->scope, app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }));
    app::defineChatScreenSection(program->scope, [program]() -> app::RootState& { return *program->root; });
    app::defineGroupInfoSection(program->scope,
                                app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }));
    app::defineSettingsSection(program->scope, settingsHost(program));
    app::defineLinkingSection(linkingSectionHost(program));
    app::defineCalendarSection(program->scope, app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }));
    app::defineStudentsSection(app::StudentScreensHost{
        &program->scope, [program]() -> app::Navigator& { return program->root->navigator(); },
        [program]() -> app::SnackBarHost& { return program->root->snackBars(); },
        [program]() -> app::DialogService& { return program->root->dialogs(); }});
    app::defineShareTargetSection(program->scope,
                                  app::peopleSectionsHost([program]() -> app::AppRootState& { return *program->root; }));
    startNotifications(program);
    // current-session: the start-up hands this context's client to the shell, before any account's work
    startShell(program);
    app::startMediaSession();
    program->root->startRouting(&program->scope);
    startNotificationLaunch(program);
    startShareIntake(program);
    const QStringList leftOutFonts = co_await std::move(iconFontFiles);
    if (alive.expired()) co_return;
    if (!leftOutFonts.isEmpty()) {
        app::Logger::info(QStringLiteral("Fonts: web copies left out beside their font files: ") + leftOutFonts.join(u", "));
    }
    const bool rootViewLoaded = program->window->loadRootView(program->root.get());
    program->rootViewLoad.reset();
    if (!rootViewLoaded) {
        exitOnceTheLoopRuns(1);
        co_return;
    }
    // Watched once shown: the hidden window before its first frame is no pause.
    program->lifecycle.watch(program->window.get());
    app::FrameScheduler::instance().afterNextFrame([program, alive]() {
        if (!alive.expired()) program->chatScreenAhead = app::readChatScreenAhead(*program->engine);
    });
    // The push context skips what the window in front receives itself.
    chat::WindowState::instance().set(app::lifecycleStateName(program->lifecycle.state()));
    QObject::connect(&program->lifecycle, &app::WindowLifecycle::stateChanged, &program->lifecycle,
                     [](app::AppLifecycleState state) { chat::WindowState::instance().set(app::lifecycleStateName(state)); });
}

}  // namespace

namespace {

// An exception that escapes an event handler is logged and counted as handled: the event
// loop goes on instead of the process ending in the middle of a write.
class GuardedApplication final : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            // Named for the stall monitor: what Qt's own objects run on a later turn.
            if (receiver && event)
                if (const QString activity = app::qtObjectEventActivity(*receiver, *event); !activity.isEmpty()) {
                    const core::ActivityScope named(activity);
                    return QGuiApplication::notify(receiver, event);
                }
            return QGuiApplication::notify(receiver, event);
        } catch (...) {
            app::reportPlatformError(core::currentExceptionText());
            return false;
        }
    }
};

}  // namespace

int runProgram(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (platform::wantsUninstallCleanup(arguments)) {
        platform::runUninstallCleanup(platform::UserDataFolders::system());
        return 0;
    }

    app::installToolkitErrorHook();
    rememberActivationTokenOfThisStart();
    GuardedApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("velm chat"));
    QGuiApplication::setOrganizationName(QStringLiteral("velm"));
    QGuiApplication::setApplicationVersion(builtVersionText());
    // The launcher's entry (scripts/run installs it) and the windows' icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("velm-chat"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/velm/runner/velm-chat.png")));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    auto program = std::make_unique<RunningProgram>();
    core::start(program->start(), QStringLiteral("start-up"));
    int code = QGuiApplication::exec();
    program.reset();
    return code;
}

RunningProgram::RunningProgram() : program_(std::make_unique<Program>()) {
    app::MediaTransferHooks::install(&program_->mediaTransferHooks);
}

RunningProgram::~RunningProgram() = default;

QCoro::Task<> RunningProgram::start() { return startProgram(program_.get()); }

app::AppRootState* RunningProgram::root() const { return program_->root.get(); }

}  // namespace velm::runner
