#include "tests/support/backend_fixture.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include "velm_rodavuz/theme/app_theme.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace velm::app {
namespace {

using chat::IdentityState;
using test::Reply;

// The set-up screen of a signed-in user over a scripted encryption backend.
class EncryptionSetupScreenTest : public test::BackendTest {
protected:
    EncryptionSetupScreenTest() {
        test::drainEvents();
        const QJsonObject user{{"id", "user-1"}, {"email", "ann@" + login::VelmAuthService::signInDomain()},
                               {"user_metadata", QJsonObject{}}};
        server.expect("POST", "/auth/v1/token",
                      Reply::json(200, QJsonObject{{"access_token", "acc-1"}, {"refresh_token", "ref-1"},
                                                   {"token_type", "bearer"}, {"expires_in", 3600},
                                                   {"expires_at", clockScope.clock.nowMs() / 1000 + 3600},
                                                   {"user", user}}));
        EXPECT_TRUE(test::runTask(auth.signInWithUsername("ann", "pw")));
        screen = std::make_unique<EncryptionSetupScreen>(
            auth, backend, dialogs, snackBars,
            EncryptionSetupScreen::Hooks{[this] { ++completed; }, {}, [this](QString id) { cleared << id; }});
    }

    void press() {
        screen->primaryAction();
        test::drainEvents();
    }

    test::PreferencesScope prefs;
    login::VelmAuthProvider auth{std::make_shared<login::VelmAuthService>(client)};
    std::shared_ptr<test::ScriptedSetupBackend> backend = std::make_shared<test::ScriptedSetupBackend>();
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    std::unique_ptr<EncryptionSetupScreen> screen;
    int completed = 0;
    QStringList cleared;
};

TEST_F(EncryptionSetupScreenTest, EachIdentityStateLeadsToItsOutcome) {
    EXPECT_TRUE(backend->calls.isEmpty());  // nothing until "Set Up Encryption"
    struct Case {
        IdentityState state;
        const char* screenState;
        const char* primary;
    };
    const Case cases[] = {
        {IdentityState::virginAccount, "success", "Continue"},
        {IdentityState::matched, "success", "Continue"},
        {IdentityState::zeroActiveRecoverable, "success", "Continue"},
        {IdentityState::newDevice, "linkRequired", "Link This Device"},
        {IdentityState::zeroActiveNoLocal, "linkRequired", "Link This Device"},
        {IdentityState::foreignLocalKey, "blocked", "Check Again"},
        {IdentityState::supersededLocalKey, "blocked", "Check Again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(chat::identityStateName(c.state).toStdString());
        backend->states = {c.state};
        test::runTask(screen->retryManually());
        EXPECT_EQ(screen->stateName(), c.screenState);
        EXPECT_EQ(screen->primaryLabel(), c.primary);
    }
    backend->states = {IdentityState::matched};
    test::runTask(screen->retryManually());
    EXPECT_EQ(completed, 0);  // success stays until "Continue"
    press();
    EXPECT_EQ(completed, 1);
}

// "Link this device" as drawn: at 1280 by 720 each of its feature rows shows whole above
// the buttons; on a narrow window the scrolling part ends above the first button.
TEST_F(EncryptionSetupScreenTest, LinkThisDeviceShowsEveryFeatureAboveTheButtons) {
    backend->states = {IdentityState::newDevice};
    test::runTask(screen->retryManually());
    ASSERT_EQ(screen->stateName(), "linkRequired");
    for (const QSize size : {QSize(1280, 720), QSize(420, 760)}) {
        SCOPED_TRACE(size.width());
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/auth/EncryptionSetupScreen.qml")));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{"model", QVariant::fromValue<QObject*>(screen.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        ASSERT_TRUE(object) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(object.get());
        item->setParentItem(window.contentItem());
        item->setSize(size);
        window.resize(size);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
        const auto inScene = [](QQuickItem* i) { return i->mapRectToScene(QRectF(0, 0, i->width(), i->height())); };
        auto* content = object->findChild<QQuickItem*>(QStringLiteral("setupContent"));
        auto* button = object->findChild<QQuickItem*>(QStringLiteral("primaryButton"));
        ASSERT_TRUE(content && button);
        const QRectF viewport = inScene(content);
        EXPECT_LE(viewport.bottom(), inScene(button).top());
        if (size.width() < 960) continue;
        // Repeated rows are items of the drawn tree, not QObject children of the screen.
        QList<QQuickItem*> rows;
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
            for (QQuickItem* child : at->childItems()) {
                if (child->objectName() == QLatin1String("featureRow")) rows << child;
                collect(child);
            }
        };
        collect(item);
        ASSERT_EQ(rows.size(), screen->features().size());
        ASSERT_FALSE(rows.isEmpty());
        for (QQuickItem* row : rows) {
            const QRectF drawn = inScene(row);
            EXPECT_GE(drawn.top(), viewport.top());
            EXPECT_LE(drawn.bottom(), viewport.bottom()) << "a feature row lies below the visible part";
        }
    }
}

TEST_F(EncryptionSetupScreenTest, FailuresRetryThreeTimesAfterTwoFourAndSixSeconds) {
    press();  // unknown: the backend queue is empty
    EXPECT_EQ(screen->stateName(), "failed");
    EXPECT_EQ(screen->errorText(), "Couldn't reach velm to check this account. Check your internet connection.");
    EXPECT_TRUE(screen->autoRetryPending());
    EXPECT_EQ(screen->statusText(), "Trying again automatically...");
    EXPECT_EQ(screen->primaryLabel(), "Trying again...");
    EXPECT_FALSE(screen->primaryEnabled());
    for (qint64 wait : {2000, 4000, 6000}) {
        const int before = backend->calls.size();
        clockScope.clock.advance(wait - 1);
        EXPECT_EQ(backend->calls.size(), before);
        clockScope.clock.advance(1);
        test::drainEvents();
        EXPECT_EQ(backend->calls.size(), before + 1);
    }
    EXPECT_EQ(backend->calls.size(), 4);
    EXPECT_FALSE(screen->autoRetryPending());
    EXPECT_EQ(screen->statusText(), "Nothing on your account was changed. Tap Try Again below.");
    EXPECT_TRUE(screen->primaryEnabled());
    clockScope.clock.advance(60000);
    EXPECT_EQ(backend->calls.size(), 4);
}

TEST_F(EncryptionSetupScreenTest, TheWatchdogFailsASilentAttemptAndItsLateAnswerIsDropped) {
    backend->holdNext = true;
    backend->states = {IdentityState::matched};
    press();
    EXPECT_EQ(screen->stateName(), "generating");
    clockScope.clock.advance(EncryptionSetupScreen::kWatchdogMs);
    EXPECT_EQ(screen->stateName(), "failed");
    EXPECT_EQ(screen->errorText(),
              "This is taking longer than it should. Check your internet connection, then try again.");
    EXPECT_FALSE(screen->autoRetryPending());
    backend->release();
    test::drainEvents();
    EXPECT_EQ(screen->stateName(), "failed");
}

TEST_F(EncryptionSetupScreenTest, ErrorTextsFollowTheKeywordsOfTheFailure) {
    EXPECT_EQ(EncryptionSetupScreen::errorMessageFor("SocketException: Connection refused"),
              "No connection to velm. Check your internet and try again.");
    EXPECT_EQ(EncryptionSetupScreen::errorMessageFor("Permission denied"),
              "This device would not let velm store your key securely. Check the app permissions and try again.");
    EXPECT_EQ(EncryptionSetupScreen::errorMessageFor("no secure device store"),
              "This device's secure storage isn't available, so your key can't be kept safe here.");
    EXPECT_EQ(EncryptionSetupScreen::errorMessageFor("Not signed in"),
              "Something went wrong setting up encryption. It hasn't changed anything on your account.");
}

TEST_F(EncryptionSetupScreenTest, ARevokedDeviceIsOfferedOnlyToSignInAgain) {
    backend->states = {IdentityState::foreignLocalKey};
    backend->revoked = true;
    press();
    EXPECT_EQ(screen->stateName(), "blocked");
    EXPECT_TRUE(screen->removed());
    EXPECT_EQ(screen->primaryLabel(), "Sign in again");
    EXPECT_FALSE(screen->showUseAnyway());
    EXPECT_FALSE(screen->showSignOutRow());
}

TEST_F(EncryptionSetupScreenTest, ARefusedResetShowsItsSentenceAndSchedulesNothing) {
    backend->states = {IdentityState::newDevice};
    press();
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Create a new key"); });
    backend->resetAnswer = chat::IdentityResetResult::failed(chat::IdentityResetFailure::reauthRequired);
    test::runTask(screen->confirmAndResetIdentity());
    EXPECT_EQ(screen->stateName(), "failed");
    EXPECT_TRUE(screen->errorText().contains("within five minutes"));
    EXPECT_FALSE(screen->autoRetryPending());

    dialogs.setScript([](const DialogRequest&) { return std::nullopt; });  // closing the dialog is no
    const int before = backend->calls.size();
    test::runTask(screen->confirmAndResetIdentity());
    EXPECT_EQ(backend->calls.size(), before);
}

TEST_F(EncryptionSetupScreenTest, SignOutRevokesThisDeviceSignsOutAndClearsTheKeys) {
    backend->states = {IdentityState::newDevice};
    press();
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Sign Out"); });
    server.expect("POST", "/auth/v1/logout", Reply::json(204, QJsonObject{}));
    backend->throwClearKeys = true;  // logged; the sign-out still counts
    test::runTask(screen->confirmAndSignOut());
    EXPECT_FALSE(auth.isAuthenticated());
    EXPECT_EQ(cleared, QStringList{"user-1"});
    EXPECT_TRUE(backend->calls.contains("clear push token"));
    EXPECT_TRUE(backend->calls.contains("revoke device-1"));
    EXPECT_TRUE(backend->calls.contains("clear keys user-1"));
    EXPECT_TRUE(snackBars.shown().isEmpty());
}

// A sign-out that wiped the account's key with the server out of reach is finished by the
// next sign-in: the device it could not drop goes first; a wiped only copy, or one the
// sign-out could not count and the registry now shows alone, leads to a new key instead of
// asking for a device that no longer has the key.
TEST_F(EncryptionSetupScreenTest, TheNextSignInAfterWipingTheOnlyKeyDropsTheOldDeviceAndMakesANewKey) {
    enum class Revoke { done, answersFalse, throws };
    struct Case {
        const char* name;
        IdentityState state;
        std::optional<bool> onlyCopy;  // none: the sign-out could not count the devices
        Revoke revoke;
        std::optional<QStringList> active;  // the registry's devices; none: unreadable
        const char* screenState;
        bool reset;
        bool owedKept;
    };
    const QStringList none;
    const Case cases[] = {
        {"only copy wiped, no key here", IdentityState::newDevice, true, Revoke::done, std::nullopt, "success", true, false},
        {"only copy wiped, no active key", IdentityState::zeroActiveNoLocal, true, Revoke::done, std::nullopt, "success",
         true, false},
        {"other devices hold the key", IdentityState::newDevice, false, Revoke::done, std::nullopt, "linkRequired", false,
         false},
        {"server still out of reach", IdentityState::newDevice, true, Revoke::throws, std::nullopt, "success", true, true},
        {"the registry answers false offline", IdentityState::newDevice, true, Revoke::answersFalse, std::nullopt,
         "success", true, true},
        {"refused, the row is not listed", IdentityState::newDevice, false, Revoke::answersFalse,
         QStringList{"device-other"}, "linkRequired", false, false},
        {"uncounted, no device left", IdentityState::newDevice, std::nullopt, Revoke::done, none, "success", true, false},
        {"uncounted, only the old row left", IdentityState::newDevice, std::nullopt, Revoke::answersFalse,
         QStringList{"device-old"}, "success", true, true},
        {"uncounted, another device", IdentityState::newDevice, std::nullopt, Revoke::done, QStringList{"device-other"},
         "linkRequired", false, false},
        {"uncounted, registry unreadable", IdentityState::newDevice, std::nullopt, Revoke::throws, std::nullopt, "failed",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signed_out_device::forgetUnrevoked("user-1");
        signed_out_device::forgetOnlyCopyWiped("user-1");
        signed_out_device::settleCount("user-1", 1);
        signed_out_device::remember("user-1", QStringLiteral("device-old"), c.onlyCopy);
        backend->calls.clear();
        backend->revokeUnreachable = c.revoke == Revoke::throws;
        backend->revokeAnswer = c.revoke == Revoke::done;
        backend->activeDevices = c.active;
        backend->states = {c.state};
        backend->resetAnswer = chat::IdentityResetResult::succeeded(QStringLiteral("key-2"));
        test::runTask(screen->retryManually());
        EXPECT_EQ(screen->stateName(), c.screenState);
        ASSERT_GE(backend->calls.size(), 2);
        EXPECT_EQ(backend->calls.front(), "revoke device-old");
        EXPECT_TRUE(backend->calls.contains("resolve user-1"));
        EXPECT_EQ(backend->calls.contains("list devices user-1"), c.revoke != Revoke::done || !c.onlyCopy.has_value())
            << "the registry is read only for what is still owed";
        EXPECT_EQ(backend->calls.contains("reset user-1"), c.reset);
        EXPECT_EQ(signed_out_device::unrevoked("user-1").has_value(), c.owedKept) << "kept until it goes through";
        EXPECT_FALSE(signed_out_device::onlyCopyWiped("user-1"));
        EXPECT_EQ(signed_out_device::copiesUncounted("user-1"), c.screenState == QLatin1String("failed"));
    }
    backend->revokeUnreachable = false;
    backend->revokeAnswer = true;
}

// The root state marks the user's own sign-out so no session recovery undoes it: the
// screen must sign out through the sign-out it is given, never past it.
TEST_F(EncryptionSetupScreenTest, SignOutGoesThroughTheGivenSignOut) {
    QStringList signOuts;
    EncryptionSetupScreen::Hooks hooks{[this] { ++completed; }, {}, [this](QString id) { cleared << id; }};
    hooks.signOut = [this, &signOuts]() {
        signOuts << "root state";
        return auth.signOut();
    };
    screen = std::make_unique<EncryptionSetupScreen>(auth, backend, dialogs, snackBars, std::move(hooks));
    backend->states = {IdentityState::newDevice};
    press();
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>("Sign Out"); });
    server.expect("POST", "/auth/v1/logout", Reply::json(204, QJsonObject{}));
    test::runTask(screen->confirmAndSignOut());
    EXPECT_EQ(signOuts, QStringList{"root state"});
    EXPECT_FALSE(auth.isAuthenticated());
    EXPECT_EQ(cleared, QStringList{"user-1"});
}

}  // namespace
}  // namespace velm::app
