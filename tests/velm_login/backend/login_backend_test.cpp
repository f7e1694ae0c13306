#include "tests/backend/http/backend_client.h"

#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/task_runner.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace velm;
using login::VelmAuthService;

namespace {

// The login package against the local backend.
class LoginBackendTest : public ::testing::Test {
protected:
    LoginBackendTest()
        : client(QUrl(backend.url()), QString::fromUtf8(backend.anonKey()),
                 {std::make_shared<supabase::QtHttpTransport>(), &store}),
          service(std::make_shared<VelmAuthService>(client)) {}

    static QString freshUsername() { return "Login_" + QUuid::createUuid().toString(QUuid::Id128).left(12); }

    test::BackendClient backend;
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
    std::shared_ptr<VelmAuthService> service;
};

TEST_F(LoginBackendTest, RegisterSignInAvailabilityAndSignOut) {
    const QString username = freshUsername();
    const QString address = username + "@" + VelmAuthService::signInDomain();
    EXPECT_TRUE(test::runTask(service->isUsernameAvailable(username)));

    const auto registered = test::runTask(service->registerWithUsername(username, "a-long-password"));
    ASSERT_TRUE(registered.success) << registered.toString().toStdString();
    EXPECT_EQ(registered.user->username, username);
    EXPECT_EQ(registered.user->email, address);

    EXPECT_FALSE(test::runTask(service->isUsernameAvailable(username)));
    EXPECT_FALSE(test::runTask(service->isUsernameAvailable(" " + username.toLower() + " ")));
    EXPECT_TRUE(test::runTask(service->isUsernameAvailable(freshUsername())));
    const auto again = test::runTask(service->registerWithUsername(username, "a-long-password"));
    EXPECT_EQ(again.error, "User already registered");

    test::runTask(service->signOut());
    EXPECT_EQ(test::runTask(service->getCurrentUser()), std::nullopt);

    const auto wrong = test::runTask(service->signInWithUsername(username, "not-the-password"));
    EXPECT_FALSE(wrong.success);
    EXPECT_EQ(wrong.error, "Invalid login credentials");

    const auto signedIn = test::runTask(service->signInWithUsername(username, "a-long-password"));
    ASSERT_TRUE(signedIn.success) << signedIn.toString().toStdString();
    EXPECT_EQ(signedIn.user->id, registered.user->id);
    EXPECT_EQ(signedIn.user->username, username);  // from the account metadata
    const auto current = test::runTask(service->getCurrentUser());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, registered.user->id);

    test::runTask(service->signOut());
    EXPECT_EQ(test::runTask(service->getCurrentUser()), std::nullopt);
}

TEST_F(LoginBackendTest, ProviderNotifiesInOrder) {
    const QString username = freshUsername();
    ASSERT_TRUE(test::runTask(service->registerWithUsername(username, "a-long-password")).success);
    test::runTask(service->signOut());

    login::VelmAuthProvider provider(service);
    QStringList seen;
    QObject::connect(&provider, &login::VelmAuthProvider::changed, &provider, [&] {
        seen.append(QStringLiteral("loading=%1 error=%2 user=%3")
                        .arg(provider.isLoading())
                        .arg(provider.error().value_or("-"))
                        .arg(provider.user() ? provider.user()->username : "-"));
    });
    EXPECT_FALSE(test::runTask(provider.signInWithUsername(username, "wrong-password")));
    EXPECT_TRUE(test::runTask(provider.signInWithUsername(username, "a-long-password")));
    const QString user = "user=" + username;
    EXPECT_EQ(seen, (QStringList{"loading=1 error=- user=-", "loading=1 error=- user=-",
                                 "loading=1 error=Invalid login credentials user=-",
                                 "loading=0 error=Invalid login credentials user=-", "loading=1 error=Invalid login credentials user=-",
                                 "loading=1 error=- user=-", "loading=1 error=- " + user, "loading=0 error=- " + user}));
    EXPECT_TRUE(provider.isAuthenticated());
    test::runTask(provider.signOut());
    EXPECT_FALSE(provider.isAuthenticated());
}

}  // namespace
