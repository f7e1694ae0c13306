#include "platform/preferences.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/velm_rodavuz/screens/scripted_wrapper_services.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/encryption_setup_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

class RemovedDeviceRoutingTest : public test::BackendTest {
protected:
    void SetUp() override {
        chat::device_removal::reset();
        const QJsonObject user{{"id", "user-1"}, {"email", "an@" + login::VelmAuthService::signInDomain()},
                               {"user_metadata", QJsonObject{{"username", "an"}}}};
        server.expect("POST", "/auth/v1/token",
                      test::Reply::json(200, QJsonObject{{"access_token", "acc-1"}, {"refresh_token", "ref-1"},
                                                         {"token_type", "bearer"}, {"expires_in", 3600},
                                                         {"expires_at", clockScope.clock.nowMs() / 1000 + 3600},
                                                         {"user", user}}));
        ASSERT_TRUE(test::runTask(auth.signInWithUsername("an", "pw")));
        platform::Preferences::instance().setBool("encryption_setup_complete_user-1", true);
        navigator.push("AuthWrapper");
        wrapper = std::make_unique<AuthWrapper>(
            AuthWrapper::Host{auth, state, navigator, dialogs, snackBars, frames, nullptr}, services);
        settle();
    }
    void TearDown() override {
        wrapper.reset();
        chat::device_removal::reset();
        test::BackendTest::TearDown();
    }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            clockScope.clock.advance(100);
            frames.frameDrawn();
        }
        test::waitUntil([] { return false; }, 50);
    }
    // A signed-in device that holds the account key.
    static std::shared_ptr<test::ScriptedWrapperServices> keyHolding() {
        auto services = std::make_shared<test::ScriptedWrapperServices>();
        services->localKey = QStringLiteral("pub");
        services->validation = chat::KeyValidationState::valid;
        return services;
    }
    static std::string setup_state(EncryptionSetupScreen* screen) {
        return screen ? screen->stateName().toStdString() : std::string("gone");
    }
    EncryptionSetupScreen* setup() const { return qobject_cast<EncryptionSetupScreen*>(wrapper->screen()); }

    test::PreferencesScope prefs;
    login::VelmAuthProvider auth{std::make_shared<login::VelmAuthService>(client)};
    AuthStateProviders state{auth};
    FrameScheduler frames;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    std::shared_ptr<test::ScriptedWrapperServices> services = keyHolding();
    std::unique_ptr<AuthWrapper> wrapper;
};

// Learning of its removal (a heartbeat, a refused refresh, the start's registration all
// report it) ends the account here and leaves the set-up screen in its removed state, not
// home; "Sign in again" then leads to the form. The state holds across a restart.
TEST_F(RemovedDeviceRoutingTest, LearningOfTheRemovalEndsTheSessionAndShowsTheRemovedState) {
    ASSERT_EQ(wrapper->pageName(), "home");
    server.expect("POST", "/auth/v1/logout", test::Reply::json(204, QJsonObject{}));
    chat::device_removal::report("user-1");
    test::waitUntil([this] { return !auth.isAuthenticated(); });
    settle();

    EXPECT_TRUE(services->device->calls.contains("clear keys user-1")) << services->device->calls.join(',').toStdString();
    EXPECT_FALSE(services->device->calls.contains("revoke device-1"));
    EXPECT_FALSE(platform::Preferences::instance().getBool("encryption_setup_complete_user-1").has_value());
    ASSERT_EQ(wrapper->pageName(), "encryptionSetup");
    ASSERT_NE(setup(), nullptr);
    EXPECT_EQ(setup()->stateName(), "blocked");
    EXPECT_EQ(setup()->description(), "This device was removed from your account, so it can no longer open new "
                                      "messages. Sign in again to start using it.");
    EXPECT_EQ(setup()->primaryLabel(), "Sign in again");
    EXPECT_FALSE(setup()->showUseAnyway());

    // A restart still shows it.
    wrapper = std::make_unique<AuthWrapper>(
        AuthWrapper::Host{auth, state, navigator, dialogs, snackBars, frames, nullptr}, services);
    settle();
    ASSERT_EQ(wrapper->pageName(), "encryptionSetup");
    setup()->primaryAction();
    settle();
    EXPECT_EQ(wrapper->pageName(), "signIn");
}

// A device that gets the account key in this run (linked, or a new key) had no device
// heartbeat at the start: its set-up's end arms it.
TEST_F(RemovedDeviceRoutingTest, ADeviceThatGetsItsKeyInThisRunArmsItsHeartbeatWhenItsSetUpEnds) {
    EXPECT_EQ(services->heartbeatArms, 0);
    platform::Preferences::instance().remove("encryption_setup_complete_user-1");
    services->localKey.reset();
    services->validation = chat::KeyValidationState::invalid;
    services->device->states = {chat::IdentityState::newDevice};
    wrapper = std::make_unique<AuthWrapper>(
        AuthWrapper::Host{auth, state, navigator, dialogs, snackBars, frames, nullptr}, services);
    settle();
    ASSERT_EQ(wrapper->pageName(), "encryptionSetup");
    ASSERT_NE(setup(), nullptr);
    EXPECT_EQ(services->heartbeatArms, 0);

    // The link installs the key; the screen's retry finds it.
    services->localKey = QStringLiteral("pub");
    services->validation = chat::KeyValidationState::valid;
    services->device->states = {chat::IdentityState::matched};
    setup()->primaryAction();
    settle();
    ASSERT_EQ(setup_state(setup()), "success");
    EXPECT_EQ(services->heartbeatArms, 0);
    setup()->primaryAction();  // "Continue"
    settle();
    EXPECT_EQ(wrapper->pageName(), "home");
    EXPECT_EQ(services->heartbeatArms, 1);
}

}  // namespace
}  // namespace velm::app
