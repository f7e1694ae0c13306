/*
 * Checks how inspectPersistedSession treats the session saved in the secure store: it is either
 * left as it is, or removed with the recovery flag set in the preferences. The tests fill an
 * in-memory store and a preferences scope, run the inspection to its end, then read both back.
 */
#include "velm_rodavuz/main/persisted_session.h"

#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "velm_chat/services/session/secure_token_manager.h"

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// The key below follows from this address: the host's first label, "project", stands between "sb-"
// and "-auth-token". An empty address leaves nothing in between, giving "sb--auth-token".
constexpr char kUrl[] = "http://project.example.co";
constexpr char kKey[] = "sb-project-auth-token";

class PersistedSessionTest : public ::testing::Test {
protected:
    // The inspection is given just an address, so it reaches the store through this global
    // installation. TearDown removes it before the member is destroyed.
    void SetUp() override { platform::SecureStore::install(&store); }
    void TearDown() override { platform::SecureStore::install(nullptr); }

    void save(const QString& key, const QString& value) { test::runTask(store.write(key, value)); }
    std::optional<QString> saved(const QString& key) { return test::runTask(store.read(key)); }
    // Three answers: no value when the flag was not written, otherwise the stored true or false.
    // The tests need this to tell an untouched flag from one set to false.
    std::optional<bool> pending() {
        std::optional<QJsonValue> v = prefs.sync.value(QString::fromLatin1(kSessionRecoveryPending));
        if (!v) return std::nullopt;
        return v->toBool();
    }
    QString tokenExpiringIn(qint64 seconds) { return test::jwtExpiringIn(seconds); }

    test::PreferencesScope prefs;
    platform::InMemorySecureStore store;
};

TEST_F(PersistedSessionTest, SavedSessionIsKeptOrGivesWayToTheStoredTokens) {
    struct Case {
        const char* name;
        // A function, so that a token's lifetime counts from the moment its case runs and not from
        // when the table is built.
        std::function<QString()> value;
        bool removed;
    };
    // The first two cases lie on either side of the limit: 240 seconds left is too little, 360 is
    // enough. An object without an access_token is kept, unlike text that cannot be read as a
    // session.
    const Case cases[] = {
        {"expires in 4 minutes", [] { return QStringLiteral("{\"access_token\":\"%1\"}").arg(test::jwtExpiringIn(4 * 60)); }, true},
        {"expires in 6 minutes", [] { return QStringLiteral("{\"access_token\":\"%1\"}").arg(test::jwtExpiringIn(6 * 60)); }, false},
        {"token that cannot be read", [] { return QStringLiteral("{\"access_token\":\"x.y\"}"); }, true},
        {"not JSON", [] { return QStringLiteral("not json {"); }, true},
        {"JSON but not an object", [] { return QStringLiteral("[1,2]"); }, true},
        {"access_token not text", [] { return QStringLiteral("{\"access_token\":42}"); }, true},
        {"object without access_token", [] { return QStringLiteral("{\"user\":{}}"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the flag a previous case may have set. The saved session needs no clearing, since
        // each case writes over the same key.
        prefs.sync.clear();
        const QString value = c.value();
        save(QString::fromLatin1(kKey), value);
        test::runTask(inspectPersistedSession(QString::fromLatin1(kUrl)));
        if (c.removed) {
            EXPECT_FALSE(saved(QString::fromLatin1(kKey)));
            EXPECT_EQ(pending(), true);
        } else {
            EXPECT_EQ(saved(QString::fromLatin1(kKey)), value);
            EXPECT_EQ(pending(), std::nullopt);
        }
    }
}

TEST_F(PersistedSessionTest, NoSavedSessionSetsTheFlagOnlyWhenTokensAreStored) {
    test::runTask(inspectPersistedSession(QString::fromLatin1(kUrl)));
    EXPECT_EQ(pending(), std::nullopt);

    // An earlier value stays when there is nothing to recover.
    prefs.sync.setValue(QString::fromLatin1(kSessionRecoveryPending), false);
    test::runTask(inspectPersistedSession(QString::fromLatin1(kUrl)));
    EXPECT_EQ(pending(), false);

    // There is still no saved session, so it is the stored tokens that turn the flag from false to
    // true.
    test::runTask(chat::SecureTokenManager::writeTokens(tokenExpiringIn(3600), QStringLiteral("refresh"), QStringLiteral("u1")));
    test::runTask(inspectPersistedSession(QString::fromLatin1(kUrl)));
    EXPECT_EQ(pending(), true);
}

TEST_F(PersistedSessionTest, EmptyBackendAddressLooksUnderTheBareKeyAndNeverInThePreferences) {
    // Text that is no session gets removed, so its disappearance shows that this key was the one
    // looked up.
    save(QStringLiteral("sb--auth-token"), QStringLiteral("garbage"));
    // A session in the plain preferences is not the backend client's and is not consulted.
    prefs.sync.setValue(QString::fromLatin1(kKey), QStringLiteral("garbage"));
    test::runTask(inspectPersistedSession(QString()));
    EXPECT_FALSE(saved(QStringLiteral("sb--auth-token")));
    EXPECT_EQ(pending(), true);
}

}  // namespace
}  // namespace velm::app
