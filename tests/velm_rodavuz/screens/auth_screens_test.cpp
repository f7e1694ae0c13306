/*
 * Checks the steps of signing in without a real backend or drawn widgets. The password and field
 * rules are called as plain functions. The captcha page is driven by setting the input, asking for
 * verification and moving a fake clock, because its verdict and the removal of its error text
 * depend on timers. The routing table feeds hand-built states to routeFor and compares the page
 * chosen.
 */
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"
#include "velm_rodavuz/screens/auth/login_form_rules.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/shell/auth_wrapper.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using login_form_rules::calculatePasswordStrength;

TEST(LoginFormRules, PasswordStrengthByPoints) {
    struct Case {
        const char* password;
        PasswordStrength strength;
        const char* label;
    };
    // Length and variety both earn points: ten letters alone reach the same level as six
    // characters that mix letters and digits. An empty password has a level of its own with an
    // empty label, so that nothing is shown before typing starts.
    const Case cases[] = {
        {"", PasswordStrength::none, ""},
        {"abc", PasswordStrength::weak, "Weak"},
        {"abc123", PasswordStrength::medium, "Fair"},
        {"abcdefghij", PasswordStrength::medium, "Fair"},
        {"Abcdefgh1!xy", PasswordStrength::strong, "Strong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(calculatePasswordStrength(c.password), c.strength);
        EXPECT_EQ(login_form_rules::strengthLabel(c.strength), QString::fromUtf8(c.label));
    }
}

TEST(LoginFormRules, FieldChecksDifferBetweenSignInAndRegistration) {
    using namespace login_form_rules;
    EXPECT_EQ(usernameError("a", false), std::nullopt);  // sign-in has no length rule
    EXPECT_EQ(passwordError("x", false), std::nullopt);
    // Blanks alone count as no name at all, so the request to enter one comes before the length
    // rule.
    EXPECT_EQ(usernameError("  ", true), "Please enter your username");
    EXPECT_EQ(usernameError("abc", true), "Username must be at least 4 characters");
    EXPECT_EQ(passwordError("", true), "Please enter your password");
    // The rules are asked in order, and the first one broken gives the message. "abc12" has a
    // letter and a digit and fails on its five characters, while the next two are long enough and
    // each lack one kind.
    EXPECT_EQ(passwordError("abc12", true), "Password must be at least 6 characters");
    EXPECT_EQ(passwordError("123456", true), "Password must contain at least one letter");
    EXPECT_EQ(passwordError("abcdef", true), "Password must contain at least one number");
    // An empty confirmation gets its own message instead of being reported as a mismatch.
    EXPECT_EQ(confirmationError("", "abc123"), "Please re-enter your password");
    EXPECT_EQ(confirmationError("abc124", "abc123"), "Passwords do not match");
    // Whitespace is removed inside the text as well as at its ends, unlike a trim.
    EXPECT_EQ(withoutWhitespace(" an na\t\n"), "anna");
}

class CaptchaTest : public ::testing::Test {
protected:
    // Declared before the page, so that the fake clock is in place when the page is built and is
    // still there when the page is destroyed.
    test::FakeClockScope clock;
    RiddleVerificationScreen page{42};
};

TEST_F(CaptchaTest, CodesUseOnlyTheUnambiguousAlphabet) {
    // Codes are drawn at random, so a single one would prove little. 200 codes of 6 characters
    // test 1200 draws.
    for (int i = 0; i < 200; ++i) {
        page.generateCaptcha();
        ASSERT_EQ(page.code().size(), 6);
        for (QChar c : page.code()) ASSERT_TRUE(RiddleVerificationScreen::kAlphabet.contains(c)) << int(c.unicode());
        // Checked apart from kAlphabet, so that adding one of these look-alike characters to the
        // alphabet makes the test fail.
        ASSERT_FALSE(page.code().contains(QRegularExpression("[IO01]")));
    }
}

TEST_F(CaptchaTest, ALowerCaseAnswerWithBlanksPassesAfterHalfASecond) {
    // Case and outer blanks are forgiven, so the code ABCDEF would pass as "  abcdef ".
    page.setInput("  " + page.code().toLower() + " ");
    page.verifyCaptcha();
    EXPECT_TRUE(page.verifying());
    // The verdict falls at exactly 500 ms: nothing is finished after 499, and one more millisecond
    // completes the result.
    clock.clock.advance(499);
    EXPECT_FALSE(page.isFinished());
    clock.clock.advance(1);
    EXPECT_TRUE(test::runTask(page.result()));
}

TEST_F(CaptchaTest, AWrongAnswerDrawsANewCodeAndTheErrorGoesAfterThreeSeconds) {
    // With no input the error comes at once, without the half second of verifying, so the clock
    // need not be moved.
    page.verifyCaptcha();
    EXPECT_EQ(page.errorText(), "Please enter the code");
    EXPECT_FALSE(page.verifying());

    const QString old = page.code();
    QString wrong = old;
    // Starts from the right code, so that the blank is the only thing wrong: ABCDEF becomes "ABC
    // DEF". Trimming does not reach the middle.
    wrong.insert(3, ' ');  // a blank inside the code fails
    page.setInput(wrong);
    page.verifyCaptcha();
    clock.clock.advance(500);
    EXPECT_EQ(page.errorText(), "Incorrect code. Please try again.");
    // A failed answer empties the field but leaves the page open for another try.
    EXPECT_TRUE(page.input().isEmpty());
    EXPECT_FALSE(page.isFinished());
    clock.clock.advance(3000);
    EXPECT_TRUE(page.errorText().isEmpty());

    // A new code keeps what was typed.
    page.setInput("ABC");
    // Drawing a code does not itself clear the field, so the emptying seen above belongs to the
    // failed verification.
    page.generateCaptcha();
    EXPECT_EQ(page.input(), "ABC");
    // Going back completes the result with false, so whoever waits for the page is not left
    // hanging.
    page.back();
    EXPECT_FALSE(test::runTask(page.result()));
}

// The routing table: which page each state of the sign-in road shows.
TEST(SignInRouting, RoutingTable) {
    struct Case {
        const char* name;
        RoutingInputs in;
        AuthPage page;
    };
    // Builds a state past the first load with a user present, so that only the three later
    // questions vary: whether the status is known, whether set-up is complete and whether a
    // profile is owed.
    auto signedIn = [](bool checked, bool complete, bool owed) {
        RoutingInputs in;
        in.initialLoad = false;
        in.authenticated = true;
        in.hasUser = true;
        in.statusChecked = checked;
        in.setupComplete = complete;
        in.profileSetupOwed = owed;
        return in;
    };
    // Leaves initialLoad at its default, whereas laterLoading clears it. That flag alone decides
    // whether a sign-in in progress shows the loading page or keeps the form.
    RoutingInputs firstLoad;
    firstLoad.authLoading = true;
    RoutingInputs laterLoading;
    laterLoading.authLoading = true;
    laterLoading.initialLoad = false;
    RoutingInputs recovering;
    recovering.initialLoad = false;
    recovering.recoveryPending = true;
    RoutingInputs signedOut;
    signedOut.initialLoad = false;
    // The status is unchecked here too, yet the expected page is encryptionSetup and not checking,
    // so the missing user is considered before the unknown status.
    RoutingInputs noUserYet = signedIn(false, false, false);
    noUserYet.hasUser = false;
    // Where several conditions hold, the order of the questions shows. A registered user who still
    // owes a profile gets encryptionSetup while set-up is incomplete, and profileSetup only once
    // it is done.
    const Case cases[] = {
        {"first load of the sign-in state", firstLoad, AuthPage::loading},
        {"a later sign-in in progress keeps the form", laterLoading, AuthPage::signIn},
        {"recovery pending", recovering, AuthPage::loading},
        {"signed out", signedOut, AuthPage::signIn},
        {"status not yet known", signedIn(false, false, false), AuthPage::checking},
        {"device lacks the key", signedIn(true, false, false), AuthPage::encryptionSetup},
        {"registered: set-up first", signedIn(true, false, true), AuthPage::encryptionSetup},
        {"registered: profile once after set-up", signedIn(true, true, true), AuthPage::profileSetup},
        {"ready device", signedIn(true, true, false), AuthPage::home},
        {"user momentarily absent", noUserYet, AuthPage::encryptionSetup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared by name, so that a failure prints the pages in words instead of enum values.
        EXPECT_EQ(authPageName(routeFor(c.in)), authPageName(c.page));
    }
}

}  // namespace
}  // namespace velm::app
