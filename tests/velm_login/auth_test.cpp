#include "tests/support/backend_fixture.h"

#include "tests/support/qt_printers.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"

#include <QJsonArray>

using namespace velm;
using login::AuthResult;
using login::VelmAuthService;
using test::Reply;

namespace {

QString address(const QString& username) { return username + "@" + VelmAuthService::signInDomain(); }

class LoginTest : public test::BackendTest {
protected:
    QJsonObject sessionAnswer(const QJsonObject& user) const {
        return {{"access_token", "acc-1"}, {"refresh_token", "ref-1"}, {"token_type", "bearer"},
                {"expires_in", 3600},      {"expires_at", clockScope.clock.nowMs() / 1000 + 3600},
                {"user", user}};
    }
    QJsonObject account(const QString& email, const QJsonObject& metadata = {}) const {
        return {{"id", "user-1"}, {"email", email}, {"user_metadata", metadata}};
    }

    std::shared_ptr<VelmAuthService> service = std::make_shared<VelmAuthService>(client);
};

TEST_F(LoginTest, SignInMapsTheUsernameAndBuildsTheUser) {
    const QJsonObject taken{{"username", "ann"}, {"name", "Ann Berg"}, {"avatar_url", "https://a.test/ann.png"}};
    struct Case {
        const char* name;
        QString username;
        Reply reply;
        AuthResult expected;
    };
    const Case cases[] = {
        {"metadata username", "ann", Reply::json(200, sessionAnswer(account(address("ann"), taken))),
         AuthResult::succeeded({"user-1", address("ann"), "ann", "Ann Berg", "https://a.test/ann.png"})},
        {"case is kept", "Ann", Reply::json(200, sessionAnswer(account(address("Ann")))),
         AuthResult::succeeded({"user-1", address("Ann"), "Ann", "", std::nullopt})},
        {"another domain", "bob", Reply::json(200, sessionAnswer(account("bob@else.test"))),
         AuthResult::succeeded({"user-1", "bob@else.test", "bob@else.test", "", std::nullopt})},
        {"wrong password", "ann",
         Reply::json(400, QJsonObject{{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}),
         AuthResult::failed("Invalid login credentials")},
        {"answer without a session", "ann", Reply::json(200, QJsonObject{{"user", account(address("ann"))}}),
         AuthResult::failed("Invalid credentials")},
        {"metadata of another kind", "ann",
         Reply::json(200, sessionAnswer(account(address("ann"), {{"username", 7}}))),
         AuthResult::failed("An unexpected error occurred")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.expect("POST", "/auth/v1/token", c.reply);
        const AuthResult result = test::runTask(service->signInWithUsername(c.username, "pw"));
        EXPECT_EQ(result.toString(), c.expected.toString());
        EXPECT_EQ(result.user, c.expected.user);
        EXPECT_EQ(lastRequest().json().toObject().value("email").toString(), address(c.username));
    }
}

TEST_F(LoginTest, RegistrationWritesTheUsernameMetadata) {
    struct Case {
        const char* name;
        Reply reply;
        AuthResult expected;
    };
    const Case cases[] = {
        {"without a session", Reply::json(200, account(address("Cem"))),
         AuthResult::succeeded({"user-1", address("Cem"), "Cem", "", std::nullopt})},
        {"taken", Reply::json(422, QJsonObject{{"error_code", "user_already_exists"}, {"msg", "User already registered"}}),
         AuthResult::failed("User already registered")},
        {"without a user", Reply::json(200, QJsonObject{}), AuthResult::failed("Registration failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.expect("POST", "/auth/v1/signup", c.reply);
        const AuthResult result = test::runTask(service->registerWithUsername("Cem", "pw"));
        EXPECT_EQ(result.toString(), c.expected.toString());
        EXPECT_EQ(lastRequest().json().toObject().value("data").toObject(), (QJsonObject{{"username", "Cem"}}));
        EXPECT_EQ(lastRequest().json().toObject().value("email").toString(), address("Cem"));
    }
}

TEST_F(LoginTest, AvailabilityFailsOpen) {
    struct Case {
        const char* name;
        Reply reply;
        bool available;
    };
    const Case cases[] = {
        {"free", Reply::json(200, true), true},
        {"taken", Reply::json(200, false), false},
        {"unexpected answer", Reply::json(200, QJsonArray{false}), false},
        {"backend error", Reply::json(500, QJsonObject{{"message", "down"}}), true},
        {"not JSON", Reply{200, {{"Content-Type", "application/json"}}, "not json", false, false, {}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.expect("POST", "/rest/v1/rpc/is_username_available", c.reply);
        EXPECT_EQ(test::runTask(service->isUsernameAvailable("  ann ")), c.available);
        EXPECT_EQ(lastRequest().json(), (QJsonObject{{"p_username", "ann"}}));
    }
    // Nobody listens on port 1: the connection is refused.
    supabase::SupabaseClient offline(QUrl("http://127.0.0.1:1"), "anon-key",
                                     {std::make_shared<supabase::QtHttpTransport>(), &store});
    EXPECT_TRUE(test::runTask(VelmAuthService(offline).isUsernameAvailable("ann")));
}

// Each notification as the state it shows.
struct Snapshot {
    bool loading;
    std::optional<QString> error;
    std::optional<QString> username;
    bool authenticated;
    bool operator==(const Snapshot&) const = default;
};

class LoginProviderTest : public LoginTest {
protected:
    std::unique_ptr<login::VelmAuthProvider> makeProvider() {
        auto provider = std::make_unique<login::VelmAuthProvider>(service);
        QObject::connect(provider.get(), &login::VelmAuthProvider::changed, provider.get(), [this, p = provider.get()] {
            seen.push_back({p->isLoading(), p->error(), p->user() ? std::optional(p->user()->username) : std::nullopt,
                            p->isAuthenticated()});
        });
        return provider;
    }
    void signIn(login::VelmAuthProvider& provider) {
        server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer(account(address("ann")))));
        EXPECT_TRUE(test::runTask(provider.signInWithUsername("ann", "pw")));
    }
    std::vector<Snapshot> seen;
};

TEST_F(LoginProviderTest, SignInNotifiesInOrder) {
    auto provider = makeProvider();
    EXPECT_FALSE(provider->isAuthenticated());
    signIn(*provider);
    const std::vector<Snapshot> expected = {
        {true, std::nullopt, std::nullopt, false},
        {true, std::nullopt, std::nullopt, false},
        {true, std::nullopt, "ann", true},
        {false, std::nullopt, "ann", true},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(LoginProviderTest, FailuresBecomeSentences) {
    auto provider = makeProvider();
    server.expect("POST", "/auth/v1/token",
                  Reply::json(400, QJsonObject{{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}));
    EXPECT_FALSE(test::runTask(provider->signInWithUsername("ann", "bad")));
    EXPECT_EQ(provider->error(), "Invalid login credentials");
    EXPECT_FALSE(provider->isLoading());

    server.expect("POST", "/rest/v1/rpc/is_username_available", Reply::json(200, false));
    EXPECT_FALSE(test::runTask(provider->isUsernameAvailable("ann")));
    EXPECT_EQ(provider->error(), "This username is already taken");

    server.expect("POST", "/rest/v1/rpc/is_username_available", Reply::json(500, QJsonObject{{"message", "down"}}));
    EXPECT_TRUE(test::runTask(provider->isUsernameAvailable("zoe")));
    EXPECT_EQ(provider->error(), std::nullopt);

    provider->clearError();
    EXPECT_EQ(provider->error(), std::nullopt);
}

TEST_F(LoginProviderTest, RegistrationWithoutASessionAuthenticates) {
    auto provider = makeProvider();
    server.expect("POST", "/auth/v1/signup", Reply::json(200, account(address("cem"))));
    EXPECT_TRUE(test::runTask(provider->registerWithUsername("cem", "pw")));
    EXPECT_TRUE(provider->isAuthenticated());
    EXPECT_EQ(provider->user()->username, "cem");
}

TEST_F(LoginProviderTest, SignOutAndRecheck) {
    auto provider = makeProvider();
    signIn(*provider);

    // A server that cannot end the session still leaves this device signed out, and says so
    // without claiming the sign-out failed.
    server.expect("POST", "/auth/v1/logout", Reply::json(500, QJsonObject{{"msg", "down"}}));
    test::runTask(provider->signOut());
    EXPECT_EQ(provider->error(), "Signed out. velm could not reach the server.");
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_EQ(provider->user(), std::nullopt);
    EXPECT_FALSE(client.auth().currentSession().has_value());

    // The session ends behind the provider's back: a recheck does not sign it out.
    signIn(*provider);
    server.expect("POST", "/auth/v1/logout", Reply::empty(204));
    test::runTask(client.auth().signOut());
    test::runTask(provider->recheckAuthState());
    EXPECT_TRUE(provider->isAuthenticated());

    signIn(*provider);
    server.expect("POST", "/auth/v1/logout", Reply::empty(204));
    test::runTask(provider->signOut());
    EXPECT_FALSE(provider->isAuthenticated());
    EXPECT_EQ(provider->user(), std::nullopt);
    EXPECT_FALSE(client.auth().currentSession());

    test::runTask(provider->recheckAuthState());
    EXPECT_FALSE(provider->isAuthenticated());
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer(account(address("ann")))));
    test::runTask(service->signInWithUsername("ann", "pw"));
    test::runTask(provider->recheckAuthState());
    EXPECT_TRUE(provider->isAuthenticated());
}

TEST_F(LoginProviderTest, StartUpAdoptsTheCurrentSession) {
    server.expect("POST", "/auth/v1/token", Reply::json(200, sessionAnswer(account(address("ann")))));
    test::runTask(service->signInWithUsername("ann", "pw"));
    auto provider = makeProvider();
    EXPECT_TRUE(provider->isAuthenticated());
    EXPECT_FALSE(provider->isLoading());
    EXPECT_EQ(provider->user()->username, "ann");
}

}  // namespace
