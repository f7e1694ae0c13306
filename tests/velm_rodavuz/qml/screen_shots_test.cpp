/*
 * Turns screen models into PNG pictures by loading each model's QML file in a real window and
 * grabbing what it shows. The fixture holds the services the models share: a client, the sign-in
 * state built on it, a navigator, dialogs and snack bars. The single test builds the models one
 * after another and passes each to shoot, which makes a new engine and window per picture. The
 * theme comes from an environment variable, so one run yields the pictures of one theme and the
 * file name tells which. No picture is compared with a stored one: a run fails when a component
 * can't be created or an image can't be saved.
 */
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/responsive_helper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// Pictures of each screen in the light and the dark theme, written only when
// VELM_SCREENSHOT_DIR names a folder (scripts/screenshots runs this under Xvfb).
class ScreenShots : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so store must stay above client,
    // client above auth and auth above state: each is built from the one before it.
    ScreenShots()
        : client(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("anon"),
                 supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}),
          auth(std::make_shared<login::VelmAuthService>(client)),
          state(auth) {}

    void shoot(const QString& name, const QString& file, QObject* model, QSize size) {
        // The Material theme is read once per process: one run per theme.
        const bool dark = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME") == QStringLiteral("Dark");
        {
            // These locals are destroyed in reverse order: the QML object goes first, then the
            // window and the engine, and the palette its bindings read goes last.
            ThemeColors colors;
            colors.setDark(dark);
            QQmlEngine engine;
            QQuickWindow window;
            window.setColor(colors.background());
            QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/") + file));
            std::unique_ptr<QObject> object(component.createWithInitialProperties(
                {{"model", QVariant::fromValue(model)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
            // A failed ASSERT returns from shoot alone, so the test goes on and still takes the
            // pictures of the other screens.
            ASSERT_TRUE(object) << component.errorString().toStdString();
            auto* item = qobject_cast<QQuickItem*>(object.get());
            // The visual parent makes the item show in the window but doesn't own it; the
            // unique_ptr still deletes it.
            item->setParentItem(window.contentItem());
            item->setSize(size);
            window.resize(size);
            window.show();
            // Events run for a fixed 1200 ms of real time so that loading and animations can
            // finish before the grab. Six pictures therefore take at least 7.2 s.
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 1200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            const QImage image = window.grabWindow();
            const QString path = dir + QLatin1Char('/') + name + (dark ? "-dark.png" : "-light.png");
            EXPECT_TRUE(image.save(path)) << path.toStdString();
        }
    }

    QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    test::PreferencesScope prefs;
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
    login::VelmAuthProvider auth;
    AuthStateProviders state;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
};

TEST_F(ScreenShots, EveryScreenLightAndDark) {
    if (dir.isEmpty()) GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set";
    QDir().mkpath(dir);
    const QSize desktop(1280, 720);

    CustomLoginScreen signIn(auth, state, &navigator, {});
    shoot("sign-in", "auth/CustomLoginScreen.qml", &signIn, desktop);
    CustomLoginScreen registering(auth, state, &navigator, {});
    registering.switchMode();
    registering.setUsername("annika");
    registering.setPassword("Secret12");
    shoot("registration", "auth/CustomLoginScreen.qml", &registering, desktop);

    RiddleVerificationScreen captcha(3);
    shoot("captcha", "auth/RiddleVerificationScreen.qml", &captcha, desktop);

    auto backend = std::make_shared<test::ScriptedSetupBackend>();
    EncryptionSetupScreen setup(auth, backend, dialogs, snackBars, {});
    shoot("encryption-setup", "auth/EncryptionSetupScreen.qml", &setup, desktop);

    ParentStatus notParent([] { return std::optional<QString>("user-1"); });
    MainScreen home(notParent, navigator, nullptr, TargetPlatform::windows);
    shoot("home-desktop-rail-split-view", "shell/MainScreen.qml", &home, desktop);

    // The coroutine lambda below holds a reference to this flag, so it must be declared before the
    // status that keeps the lambda.
    bool yes = true;
    ParentStatus parent([] { return std::optional<QString>("user-1"); },
                        [&yes]() -> QCoro::Task<bool> { co_return yes; });
    QCoreApplication::processEvents();
    MainScreen narrow(parent, navigator, nullptr, TargetPlatform::windows);
    // The model is given the same width as the 420-wide window that shoot opens for it.
    narrow.setWindowWidth(420);
    shoot("home-narrow-tabs", "shell/MainScreen.qml", &narrow, QSize(420, 760));
}

}  // namespace
}  // namespace velm::app
