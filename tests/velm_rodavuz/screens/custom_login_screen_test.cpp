#include "platform/preferences.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/services/navigator.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using test::Reply;

// The form over the shared sign-in state of a scripted backend.
class CustomLoginScreenTest : public test::BackendTest {
protected:
    CustomLoginScreenTest() {
        test::drainEvents();
        CustomLoginScreen::Hooks hooks;
        hooks.onRegistered = [this] {
            // The identity is recorded only after the routing heard of the registration.
            events << "registered:" + prefs.sync.value("current_username").value_or(QJsonValue("none")).toString();
        };
        hooks.createUserProfile = [this](QString name, QString id, QString username) -> QCoro::Task<bool> {
            events << "profile " + name + " " + id + " " + username;
            co_return true;
        };
        hooks.isParent = [this]() -> QCoro::Task<bool> {
            events << "parent check";
            co_return false;
        };
        hooks.makeCaptcha = [] { return std::make_unique<RiddleVerificationScreen>(1); };
        navigator.push("AuthWrapper");
        form = std::make_unique<CustomLoginScreen>(auth, state, &navigator, std::move(hooks));
    }

    QJsonObject session(const QString& username) const {
        const QJsonObject user{{"id", "user-1"}, {"email", username + "@" + login::VelmAuthService::signInDomain()},
                               {"user_metadata", QJsonObject{{"username", username}}}};
        return QJsonObject{{"access_token", "acc-1"}, {"refresh_token", "ref-1"}, {"token_type", "bearer"},
                           {"expires_in", 3600}, {"expires_at", clockScope.clock.nowMs() / 1000 + 3600},
                           {"user", user}};
    }
    void fill(const QString& username, const QString& password) {
        if (!form->registering()) form->switchMode();
        form->setUsername(username);
        form->setPassword(password);
        form->setConfirmation(password);
    }
    // Starts a submission and waits until it needs the captcha or has ended.
    void submit() {
        form->submit();
        waitFor([this] { return form->captcha() != nullptr; });
    }
    static void waitFor(const std::function<bool()>& done) { test::waitUntil(done); }

    test::PreferencesScope prefs;
    login::VelmAuthProvider auth{std::make_shared<login::VelmAuthService>(client)};
    AuthStateProviders state{auth};
    Navigator navigator;
    std::unique_ptr<CustomLoginScreen> form;
    QStringList events;
};

TEST_F(CustomLoginScreenTest, SignInRecordsTheSessionAndNeverCallsOnRegistered) {
    prefs.sync.setValue("active_chat_id", "chat-1");
    form->setUsername(" a n ");  // blanks never arrive
    EXPECT_EQ(form->username(), "an");
    form->setPassword("x");      // sign-in has no length rules
    server.expect("POST", "/auth/v1/token", Reply::json(200, session("an")));
    test::runTask(form->submitForm());
    EXPECT_TRUE(auth.isAuthenticated());
    EXPECT_TRUE(prefs.sync.value("last_login_time").has_value());
    EXPECT_FALSE(prefs.sync.value("active_chat_id").has_value());
    EXPECT_EQ(prefs.sync.value("current_username")->toString(), "an");
    EXPECT_EQ(events, QStringList{"parent check"});
}

TEST_F(CustomLoginScreenTest, InvalidInputStopsAtTheFormAndValidatesLiveAfterwards) {
    fill("abc", "abcdef");
    form->setConfirmation("abcdeg");
    test::runTask(form->submitForm());
    EXPECT_EQ(form->usernameError(), "Username must be at least 4 characters");
    EXPECT_EQ(form->passwordError(), "Password must contain at least one number");
    EXPECT_EQ(form->confirmationError(), "Passwords do not match");
    form->setUsername("abcd");
    EXPECT_TRUE(form->usernameError().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(CustomLoginScreenTest, ATakenUsernameShowsTheBannerForFiveSecondsAndNoCaptcha) {
    fill("annika", "secret12");
    server.expect("POST", "/rest/v1/rpc/is_username_available", Reply::json(200, QJsonValue(false)));
    test::runTask(form->submitForm());
    EXPECT_EQ(form->captcha(), nullptr);
    EXPECT_EQ(form->errorText(), "This username is already taken");
    clockScope.clock.advance(4999);
    EXPECT_FALSE(form->errorText().isEmpty());
    clockScope.clock.advance(1);
    EXPECT_TRUE(form->errorText().isEmpty());
}

TEST_F(CustomLoginScreenTest, LeavingTheCaptchaCreatesNoAccountAndShowsNothing) {
    fill("annika", "secret12");
    server.expect("POST", "/rest/v1/rpc/is_username_available", Reply::json(200, QJsonValue(true)));
    submit();
    ASSERT_NE(form->captcha(), nullptr);
    EXPECT_EQ(navigator.currentName(), "RiddleVerificationScreen");
    form->captcha()->back();
    test::drainEvents();
    EXPECT_EQ(form->captcha(), nullptr);
    EXPECT_EQ(navigator.routeNames(), QStringList{"AuthWrapper"});
    EXPECT_TRUE(form->errorText().isEmpty());
    EXPECT_EQ(form->username(), "annika");  // the input stays
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(CustomLoginScreenTest, RegistrationAfterTheCaptchaCallsOnRegisteredThenCreatesTheProfile) {
    fill("annika", "secret12");
    server.expect("POST", "/rest/v1/rpc/is_username_available", Reply::json(200, QJsonValue(true)));
    submit();
    ASSERT_NE(form->captcha(), nullptr);
    server.expect("POST", "/auth/v1/signup", Reply::json(200, session("annika")));
    form->captcha()->setInput(form->captcha()->code());
    form->captcha()->verifyCaptcha();
    clockScope.clock.advance(RiddleVerificationScreen::kVerifyDelayMs);
    waitFor([this] { return events.size() >= 2; });
    EXPECT_TRUE(auth.isAuthenticated());
    EXPECT_EQ(events, (QStringList{"registered:none", "profile annika user-1 annika"}));
    EXPECT_EQ(prefs.sync.value("current_username")->toString(), "annika");
}

TEST_F(CustomLoginScreenTest, SwitchingTheModeStartsFromFreshFields) {
    form->setUsername("ann");
    form->togglePasswordVisible();
    test::runTask(form->submitForm());  // empty password: the error shows
    form->switchMode();
    EXPECT_TRUE(form->registering());
    EXPECT_TRUE(form->username().isEmpty());
    EXPECT_TRUE(form->passwordError().isEmpty());
    EXPECT_FALSE(form->passwordVisible());
    EXPECT_FALSE(form->liveValidation());
    EXPECT_EQ(form->submitLabel(), "Create Account");
    EXPECT_EQ(form->modeLinkPrefix(), "Already have an account? ");
}

}  // namespace
}  // namespace velm::app
