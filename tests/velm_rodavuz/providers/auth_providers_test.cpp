#include "velm_rodavuz/providers/auth_providers.h"

#include "tests/support/backend_fixture.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using test::Reply;

TEST(SharedAuthProviderTest, ReadingBeforeTheEntryPointBuiltItFailsWithTheStateError) {
    setSharedAuthProviderForTesting(nullptr);
    try {
        sharedAuthProvider();
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Auth provider not initialized. Call initializeSharedAuthProvider() in main()");
    }
    EXPECT_THROW(AuthStateProviders{}, std::logic_error);
}

class AuthStateProvidersTest : public test::BackendTest {
protected:
    ~AuthStateProvidersTest() override { setSharedAuthProviderForTesting(nullptr); }
};

TEST_F(AuthStateProvidersTest, AuthenticatedAndUserChangeTogetherOnEveryNotification) {
    login::VelmAuthProvider& shared = initializeSharedAuthProvider(client);
    EXPECT_EQ(&sharedAuthProvider(), &shared);
    test::drainEvents();
    AuthStateProviders derived;
    EXPECT_FALSE(derived.isAuthenticated());
    EXPECT_FALSE(derived.currentUser());

    // Each change signal sees every value already current.
    std::vector<std::pair<bool, bool>> seenByAuth;
    std::vector<std::pair<bool, bool>> seenByUser;
    QObject::connect(&derived, &AuthStateProviders::isAuthenticatedChanged, [&] {
        seenByAuth.push_back({derived.isAuthenticated(), derived.currentUser().has_value()});
    });
    QObject::connect(&derived, &AuthStateProviders::currentUserChanged, [&] {
        seenByUser.push_back({derived.isAuthenticated(), derived.currentUser().has_value()});
    });
    const QJsonObject user{{"id", "user-1"}, {"email", "ann@" + login::VelmAuthService::signInDomain()}, {"user_metadata", QJsonObject{}}};
    server.expect("POST", "/auth/v1/token",
                  Reply::json(200, QJsonObject{{"access_token", "acc-1"}, {"refresh_token", "ref-1"},
                                               {"token_type", "bearer"}, {"expires_in", 3600},
                                               {"expires_at", clockScope.clock.nowMs() / 1000 + 3600}, {"user", user}}));
    EXPECT_TRUE(test::runTask(shared.signInWithUsername("ann", "pw")));

    const std::vector<std::pair<bool, bool>> both{{true, true}};
    EXPECT_EQ(seenByAuth, both);
    EXPECT_EQ(seenByUser, both);
    EXPECT_EQ(derived.currentUser()->username, QStringLiteral("ann"));
    EXPECT_FALSE(derived.authLoading());
}

}  // namespace
}  // namespace velm::app
