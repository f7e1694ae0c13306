#include "velm_rodavuz/providers/session_controller.h"

#include "velm_rodavuz/utils/draft_service.h"

#include "platform/preferences.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// Records every call in order; install can be made to fail.
class RecordingBinding final : public SessionBinding {
public:
    QCoro::Task<std::optional<chat::AccountId>> readAccount() override {
        calls << QStringLiteral("read");
        co_return remembered;
    }
    QCoro::Task<> writeAccount(chat::AccountId account) override {
        calls << QStringLiteral("write ") + account.owner();
        co_return;
    }
    QCoro::Task<> clearAccount() override {
        calls << QStringLiteral("clear");
        co_return;
    }
    QCoro::Task<bool> install(chat::AccountId account) override {
        calls << QStringLiteral("install ") + account.owner();
        co_return installs;
    }
    QCoro::Task<> uninstall() override {
        calls << QStringLiteral("uninstall");
        co_return;
    }

    QStringList calls;
    std::optional<chat::AccountId> remembered;
    bool installs = true;
};

class SessionControllerTest : public ::testing::Test {
protected:
    SessionControllerTest() { SessionController::setBindingForTesting(&binding); }
    ~SessionControllerTest() override { SessionController::setBindingForTesting(nullptr); }
    test::TempDir dir;
    test::LogCapture logs;
    RecordingBinding binding;
};

TEST_F(SessionControllerTest, EachOperationCallsInItsFixedOrder) {
    const chat::AccountId a(QStringLiteral("u-a"));
    const chat::AccountId b(QStringLiteral("u-b"));
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> run;
        QStringList calls;
    };
    const Case cases[] = {
        {"signIn", [a]() { return SessionController::signIn(a); }, {"write u-a", "install u-a"}},
        {"switchTo", [b]() { return SessionController::switchTo(b); }, {"clear", "uninstall", "write u-b", "install u-b"}},
        // The account already bound goes through the whole switch all the same.
        {"switchTo same", [a]() { return SessionController::switchTo(a); }, {"clear", "uninstall", "write u-a", "install u-a"}},
        {"signOut", []() { return SessionController::signOut(); }, {"clear", "uninstall"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        binding.calls.clear();
        test::runTask(c.run());
        EXPECT_EQ(binding.calls, c.calls);
    }
}

TEST_F(SessionControllerTest, RestoreInstallsTheRememberedAccountOrOnlyLogs) {
    test::runTask(SessionController::restore());
    EXPECT_EQ(binding.calls, QStringList{"read"});
    EXPECT_TRUE(logs.contains(QStringLiteral("[SESSION] restore: no account on record — signed out")));

    binding.calls.clear();
    binding.remembered = chat::AccountId(QStringLiteral("u-a"));
    test::runTask(SessionController::restore());
    EXPECT_EQ(binding.calls, (QStringList{"read", "install u-a"}));
}

TEST_F(SessionControllerTest, RefusedInstallIsLoggedWithTheOperation) {
    binding.installs = false;
    test::runTask(SessionController::signIn(chat::AccountId(QStringLiteral("u-a"))));
    test::runTask(SessionController::switchTo(chat::AccountId(QStringLiteral("u-b"))));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SESSION] signIn(u-a) could not install a session")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[SESSION] switchTo(u-b) could not install a session")));
}

// Drafts typed in an earlier run come back with the account they belong to, and go with it.
TEST_F(SessionControllerTest, TheBoundAccountsDraftsAreLoadedAndDroppedWithIt) {
    test::PreferencesScope prefs;
    const chat::AccountId a(QStringLiteral("u-a"));
    const chat::AccountId b(QStringLiteral("u-b"));
    const QString chat = QStringLiteral("c-1");
    platform::Preferences::instance().setString(DraftService::keyFor(a, chat), QStringLiteral("half a thought"));
    platform::Preferences::instance().setString(DraftService::keyFor(b, chat), QStringLiteral("b's words"));
    DraftService& drafts = DraftService::instance();
    drafts.init(std::nullopt);

    binding.remembered = a;
    test::runTask(SessionController::restore());
    EXPECT_EQ(drafts.getDraft(chat), QStringLiteral("half a thought"));
    EXPECT_TRUE(drafts.saveDraft(QStringLiteral("c-2"), QStringLiteral("typed now")));

    test::runTask(SessionController::switchTo(b));
    EXPECT_EQ(drafts.getDraft(chat), QStringLiteral("b's words"));
    EXPECT_EQ(drafts.getDraft(QStringLiteral("c-2")), std::nullopt);

    test::runTask(SessionController::signOut());
    EXPECT_EQ(drafts.getDraft(chat), std::nullopt);
    EXPECT_FALSE(drafts.saveDraft(chat, QStringLiteral("nobody's")));

    // A refused install binds no account, so no drafts either.
    binding.installs = false;
    test::runTask(SessionController::signIn(a));
    EXPECT_EQ(drafts.getDraft(chat), std::nullopt);

    binding.installs = true;
    test::runTask(SessionController::signIn(a));
    EXPECT_EQ(drafts.getDraft(QStringLiteral("c-2")), QStringLiteral("typed now"));
    drafts.init(std::nullopt);
}

// Signing out takes the account's drafts off the computer; an account only switched away
// from keeps its own.
TEST_F(SessionControllerTest, SigningOutLeavesNoDraftOfTheAccountInThePreferences) {
    test::PreferencesScope prefs;
    const chat::AccountId a(QStringLiteral("u-a"));
    const chat::AccountId b(QStringLiteral("u-b"));
    platform::Preferences& store = platform::Preferences::instance();
    store.setString(DraftService::keyFor(a, QStringLiteral("c-1")), QStringLiteral("a's words"));
    store.setString(DraftService::keyFor(b, QStringLiteral("c-1")), QStringLiteral("b's words"));
    store.setString(DraftService::keyFor(b, QStringLiteral("c-2")), QStringLiteral("b's other words"));
    DraftService& drafts = DraftService::instance();
    drafts.init(std::nullopt);
    binding.remembered = a;
    test::runTask(SessionController::restore());
    test::runTask(SessionController::switchTo(b));
    EXPECT_EQ(drafts.getDraft(QStringLiteral("c-2")), QStringLiteral("b's other words"));

    test::runTask(SessionController::signOut());
    const QString prefixOfB = DraftService::keyFor(b, QString());
    EXPECT_EQ(store.keysWithPrefix(prefixOfB), QStringList()) << "nothing of the signed-out account";
    EXPECT_EQ(store.getString(DraftService::keyFor(a, QStringLiteral("c-1"))), QStringLiteral("a's words"));
    EXPECT_EQ(drafts.getDraft(QStringLiteral("c-2")), std::nullopt);
}

}  // namespace
}  // namespace velm::app
