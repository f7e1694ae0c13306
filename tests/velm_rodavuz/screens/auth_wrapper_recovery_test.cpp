#include "platform/preferences.h"
#include "tests/support/backend_fixture.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_rodavuz/screens/scripted_wrapper_services.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/shell/auth_wrapper.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// The sign-in routing while a stored session is being restored at start.
class RecoveryRoutingTest : public test::BackendTest {
protected:
    void start() {
        navigator.push("AuthWrapper");
        wrapper = std::make_unique<AuthWrapper>(
            AuthWrapper::Host{auth, state, navigator, dialogs, snackBars, frames, nullptr},
            std::make_shared<test::ScriptedWrapperServices>());
        QObject::connect(wrapper.get(), &AuthWrapper::pageChanged, [this] { pages << wrapper->pageName(); });
        pages << wrapper->pageName();
    }
    void advanceSeconds(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            clockScope.clock.advance(100);
            frames.frameDrawn();
        }
    }
    ~RecoveryRoutingTest() override { wrapper.reset(); }

    test::PreferencesScope prefs;
    login::VelmAuthProvider auth{std::make_shared<login::VelmAuthService>(client)};
    AuthStateProviders state{auth};
    FrameScheduler frames;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snackBars;
    std::unique_ptr<AuthWrapper> wrapper;
    QStringList pages;
};

// The recovery's retries run for more than three minutes: the form must not show (to be
// replaced by home) while one is still under way, only once the recovery gave up.
TEST_F(RecoveryRoutingTest, TheLoadingScreenStaysWhileARecoveryIsPendingAndTheFormFollowsWhenItGivesUp) {
    platform::Preferences::instance().setBool("session_recovery_pending", true);
    start();
    advanceSeconds(200);
    EXPECT_EQ(wrapper->pageName(), "loading");
    EXPECT_FALSE(pages.contains("signIn")) << pages.join(',').toStdString();

    platform::Preferences::instance().remove("session_recovery_pending");
    advanceSeconds(4);
    EXPECT_EQ(wrapper->pageName(), "signIn");
}

}  // namespace
}  // namespace velm::app
