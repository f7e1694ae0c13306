/*
 * Runs identity resets and key wipes for one user against a fake backend and an in-memory key
 * store, then checks what the caller is told, what the store holds and which key the backend has
 * active. A reset writes its candidate under pending_private_key_, sends it to the backend, and
 * moves it to private_key_ once it is confirmed. The failure cases stop that sequence at different
 * points and check whether the candidate is dropped, kept or adopted later. The clearKeys cases
 * fill the store with entries of several accounts and compare the complete list of names left
 * behind.
 */
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"
#include "platform/preferences.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/services/encryption/identity_reset_result.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using velm::test::runTask;

namespace {

const QString kUser = QStringLiteral("user-r");

// The code is found anywhere inside the server's text. With two codes present, the mapping's own
// order decides and not their position: other_devices_linked stands first in the text, yet
// unknown_device wins and gives deviceRevoked. Absent, empty or code-free text gives unknown.
TEST(IdentityResetFailure, TheFirstCodeInTableOrderWins) {
    struct Case {
        std::optional<QString> text;
        IdentityResetFailure expected;
    };
    const QList<Case> cases{
        {std::nullopt, IdentityResetFailure::unknown},
        {QString(), IdentityResetFailure::unknown},
        {QStringLiteral("P0001: please sign in again velm_code=recent_reauth_required (hint)"),
         IdentityResetFailure::reauthRequired},
        {QStringLiteral("velm_code=other_devices_linked velm_code=unknown_device"), IdentityResetFailure::deviceRevoked},
        {QStringLiteral("velm_code=bootstrap_too_young"), IdentityResetFailure::bootstrapTooYoung},
        {QStringLiteral("velm_code=other_devices_linked"), IdentityResetFailure::otherDevicesLinked},
        {QStringLiteral("TimeoutFailure"), IdentityResetFailure::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or(QStringLiteral("none")).toStdString());
        EXPECT_EQ(identityResetFailureFromServerError(c.text), c.expected);
    }
}

// A device holding an old key of kUser whose account has another active key.
class IdentityResetTest : public ::testing::Test {
protected:
    // The active key is made from fresh random bytes while the store gets oldScalar, so the device
    // starts out mismatched. Members declared further down are already built when this body runs,
    // which is why it can use store and oldScalar. The two entries written here also count in the
    // clearKeys tests, whose expected lists leave them out.
    IdentityResetTest() {
        backend->caller = kUser;
        backend->publish(kUser, crypto::p256::publicPointOf(crypto::secureRandomBytes(32))->toBase64(), 3, "k-3");
        runTask(store.write(QStringLiteral("private_key_") + kUser, oldScalar.toBase64()));
        runTask(store.write(QStringLiteral("shared_secret_conv-1"), QStringLiteral("c2VjcmV0")));
    }
    std::optional<QString> privateKey() { return runTask(store.read(QStringLiteral("private_key_") + kUser)); }
    // Returns the first active row's public key, or an empty string when no row is active.
    QString activeKey() {
        for (const auto& row : backend->keys[kUser]) {
            if (row.isActive) return row.publicKey;
        }
        return {};
    }
    // Derives the public key from the stored private one, so that comparing it with activeKey()
    // proves that the two halves belong together. It needs a valid private key in the store.
    QString localPublicKey() {
        return crypto::p256::publicPointOf(*crypto::SecureBytes::fromBase64(privateKey().value_or(QString())))
            ->toBase64();
    }
    // What clearKeys of kUser leaves in the store, sorted.
    QStringList leftAfterClearing(const std::vector<KeyedConversation>& conversations) {
        // clearKeys is static and is handed no store, so it works on the installed one. The
        // pointer is taken back afterwards because store dies with the fixture while the
        // installation is process-wide.
        platform::SecureStore::install(&store);
        runTask(EncryptionService::clearKeys(kUser, conversations));
        platform::SecureStore::install(nullptr);
        QStringList left = runTask(store.keys());
        left.sort();
        return left;
    }
    // A candidate still in the store means that the reset's outcome is not settled on this device.
    bool pendingLeft() {
        return runTask(store.read(QStringLiteral("pending_private_key_") + kUser)).has_value();
    }

    test::TempDir dir;
    test::PreferencesScope prefs;
    // backend and store have to be declared before service, whose initialiser uses both.
    // Destruction runs the other way round, so service goes first.
    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    platform::InMemorySecureStore store;
    EncryptionService service{backend, &store};
    crypto::SecureBytes oldScalar = crypto::secureRandomBytes(32);
};

TEST_F(IdentityResetTest, ASuccessfulResetStoresTheNewKeyAndMatches) {
    const auto result = runTask(service.resetAccountIdentity(kUser));
    EXPECT_EQ(result.keyId, QStringLiteral("reset-key-1"));
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_EQ(localPublicKey(), activeKey());
    EXPECT_TRUE(runTask(service.hasUserKeys(kUser)));
    // The constructor wrote this secret under the old key; a completed reset must not leave it
    // behind.
    EXPECT_FALSE(runTask(store.read(QStringLiteral("shared_secret_conv-1"))));
    EXPECT_FALSE(pendingLeft());
    EXPECT_EQ(platform::Preferences::instance().getString(EncryptionService::identityStatePrefsKey(kUser)),
              QStringLiteral("matched"));
    // Comparing whole lists also proves that exactly one reset was sent, and that it named the
    // device key id the service reads back afterwards.
    EXPECT_EQ(backend->resetDevices, QStringList{runTask(service.readDeviceKeyId(kUser)).value_or(QString())});
    // The preference above is the remembered state; this resolves the state again after the reset.
    EXPECT_EQ(runTask(service.resolveIdentityState(kUser)), IdentityState::matched);
}

// The backend committed and the new key is stored here: a step after that failing (a
// listener of the identity state throwing) leaves the reset told as done, not as a reset
// that changed nothing while the other devices were signed out.
TEST_F(IdentityResetTest, AFailureAfterTheNewKeyIsStoredStillReportsTheReset) {
    // The notifier is static and may still hold a state from an earlier test. Clearing it makes
    // matched a change of value for the listener below.
    EncryptionService::identityStateNotifier().set(std::nullopt);
    const int listener = EncryptionService::identityStateNotifier().addListener([](std::optional<IdentityState> state) {
        if (state == IdentityState::matched) throw std::runtime_error("listener failed");
    });
    const auto result = runTask(service.resetAccountIdentity(kUser));
    // Removed before the checks, since a listener left in the static notifier would throw in later
    // tests as well.
    EncryptionService::identityStateNotifier().removeListener(listener);
    EXPECT_EQ(result.failure, std::nullopt);
    EXPECT_EQ(result.keyId, QStringLiteral("reset-key-1"));
    EXPECT_EQ(localPublicKey(), activeKey());
    EXPECT_FALSE(pendingLeft());
}

// A refusal is a definite answer that nothing changed, so the candidate is dropped and the old key
// stays. The cases share one fixture and rely on this: a candidate left by one of them would
// change how the next reset starts.
TEST_F(IdentityResetTest, ARefusalMapsItsCodeAndLeavesTheKeyAlone) {
    struct Case {
        QString refusal;
        IdentityResetFailure expected;
    };
    const QList<Case> cases{
        {QStringLiteral("PostgrestError(message: velm_code=unknown_device)"), IdentityResetFailure::deviceRevoked},
        {QStringLiteral("velm_code=recent_reauth_required"), IdentityResetFailure::reauthRequired},
        {QStringLiteral("velm_code=bootstrap_too_young"), IdentityResetFailure::bootstrapTooYoung},
        {QStringLiteral("velm_code=other_devices_linked"), IdentityResetFailure::otherDevicesLinked},
        {QStringLiteral("permission denied"), IdentityResetFailure::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.toStdString());
        backend->resetRefusal = c.refusal;
        const auto result = runTask(service.resetAccountIdentity(kUser));
        EXPECT_EQ(result.failure, c.expected);
        EXPECT_EQ(result.keyId, std::nullopt);
        // Compares the stored text itself, so a rewritten key would show even if the reported
        // failure were right.
        EXPECT_EQ(privateKey(), oldScalar.toBase64());
        EXPECT_FALSE(pendingLeft());
    }
}

// The backend switches to the new key but the caller sees a timeout. The service has to find out
// by reading the active key again, and then reports success instead of the timeout.
TEST_F(IdentityResetTest, AnAnswerLostAfterTheBackendCommittedRecoversTheKey) {
    backend->resetLostAnswer = QStringLiteral("TimeoutFailure: reset_identity_key timed out");
    const auto result = runTask(service.resetAccountIdentity(kUser));
    EXPECT_EQ(result.failure, std::nullopt);
    // Just the presence of an id is required, because here it does not come from the reset's own
    // answer.
    ASSERT_TRUE(result.keyId);
    EXPECT_EQ(localPublicKey(), activeKey());
    EXPECT_FALSE(pendingLeft());
    EXPECT_EQ(runTask(service.resolveIdentityState(kUser)), IdentityState::matched);
}

// Without a key id the answer does not count as a confirmation: the candidate is dropped, the old
// private key stays and the failure is unknown.
TEST_F(IdentityResetTest, AnAnswerWithoutKeyIdWritesNothing) {
    backend->resetAnswerKeyId = QString();
    const auto result = runTask(service.resetAccountIdentity(kUser));
    EXPECT_EQ(result.failure, IdentityResetFailure::unknown);
    EXPECT_EQ(privateKey(), oldScalar.toBase64());
    EXPECT_FALSE(pendingLeft());
}

// Refuses writes of entries whose name begins with the prefix.
class WriteRefusingStore final : public platform::SecureStore {
public:
    // The wrapped store is held by reference and must outlive this object.
    WriteRefusingStore(platform::SecureStore& inner, QString prefix) : inner_(inner), prefix_(std::move(prefix)) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { return inner_.read(key); }
    QCoro::Task<> write(QString key, QString value) override {
        // The match is anchored at the start of the name. The prefix "private_key_" refuses
        // "private_key_user-r" but lets "pending_private_key_user-r" through, so a test can fail
        // the final write while the candidate's write succeeds.
        if (key.startsWith(prefix_)) throw platform::SecureStoreError("keychain locked");
        return inner_.write(key, value);
    }
    QCoro::Task<> remove(QString key) override { return inner_.remove(key); }
    QCoro::Task<QStringList> keys() override { return inner_.keys(); }

private:
    platform::SecureStore& inner_;
    QString prefix_;
};

TEST_F(IdentityResetTest, AStoreWriteFailureIsReportedAsSuch) {
    struct Case {
        const char* refusedPrefix;
        int resetCalls;
        IdentityResetFailure failure;
    };
    // The candidate cannot be kept: nothing is sent. The confirmed key cannot be stored:
    // the candidate stays pending, and the failure says that the account's key changed.
    const QList<Case> cases{{"pending_private_key_", 0, IdentityResetFailure::keyStoreFailure},
                            {"private_key_", 1, IdentityResetFailure::keyNotKept}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusedPrefix);
        // The backend is shared by the cases, so earlier calls are cleared to let the size below
        // count this case alone.
        backend->resetDevices.clear();
        // Declared before device, which is given its address and so has to be destroyed first.
        WriteRefusingStore refusing(store, QString::fromLatin1(c.refusedPrefix));
        EncryptionService device(backend, &refusing);
        const auto result = runTask(device.resetAccountIdentity(kUser));
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.keyId, std::nullopt);
        EXPECT_EQ(backend->resetDevices.size(), c.resetCalls);
        // Read from the inner store, past the refusing wrapper.
        EXPECT_EQ(privateKey(), oldScalar.toBase64());
        // A candidate remains exactly when a reset was sent: 0 calls expects false, 1 call expects
        // true.
        EXPECT_EQ(pendingLeft(), c.resetCalls == 1);
    }
}

// Two accounts signed in one after the other on this device: wiping the first one's keys
// leaves the second one's keys, the secrets of a chat between the two, and the session.
TEST_F(IdentityResetTest, ClearKeysRemovesOnlyTheLeavingAccountsKeyMaterial) {
    const QString other = QStringLiteral("user-o");
    const QStringList session = {"secure_access_token", "secure_refresh_token", "secure_user_id",
                                 "secure_token_version", "secure_last_refresh", "sb-127-auth-token"};
    // conv-b and conv-bg are missing from the list passed to clearKeys, while conv-ab and conv-abg
    // are in it with user-o as a member. Both kinds must stay.
    const QStringList otherAccounts = {"private_key_user-o",     "device_key_id_user-o",   "shared_secret_conv-b",
                                       "secret_meta_conv-b",     "group_symmetric_conv-bg_1", "shared_secret_conv-ab",
                                       "group_symmetric_conv-abg_4"};
    // The constructor's private_key_user-r and shared_secret_conv-1 have to go along with these.
    const QStringList leaving = {"device_key_id_user-r", "history_transfer_key_user-r", "pending_private_key_user-r",
                                 "secret_meta_conv-1",   "group_symmetric_conv-g_1",    "group_symmetric_conv-g_2"};
    for (const QString& key : session + otherAccounts + leaving) runTask(store.write(key, QStringLiteral("a2V5")));
    // Membership decides. conv-1 and conv-g have no member besides kUser who keeps a private key
    // here, so their secrets go, including both numbered entries of conv-g. conv-ab and conv-abg
    // include user-o, whose private_key_user-o is in the store, so theirs stay, wherever user-o
    // stands in the member list.
    const std::vector<KeyedConversation> conversations{
        {QStringLiteral("conv-1"), {kUser, QStringLiteral("peer-x")}},
        {QStringLiteral("conv-g"), {kUser, QStringLiteral("peer-x"), QStringLiteral("peer-y")}},
        {QStringLiteral("conv-ab"), {kUser, other}},
        {QStringLiteral("conv-abg"), {QStringLiteral("peer-x"), other, kUser}},
    };
    platform::SecureStore::install(&store);
    runTask(EncryptionService::clearKeys(kUser, conversations));
    platform::SecureStore::install(nullptr);
    QStringList left = runTask(store.keys());
    left.sort();
    QStringList expected = session + otherAccounts;
    expected.sort();
    // Equality of the sorted lists catches both an entry left behind and one removed too many.
    EXPECT_EQ(left, expected);
    // With no private key left, the device counts as new and not as mismatched.
    EXPECT_EQ(runTask(service.resolveIdentityState(kUser)), IdentityState::newDevice);
}

// The only account keeping keys here leaves with no chat open (no session current) and
// with secrets of chats deleted from its database: every conversation secret goes, the
// sign-in session's entries stay for the sign-out to end.
TEST_F(IdentityResetTest, ClearKeysOfTheOnlyAccountRemovesSecretsOfChatsNoLongerInItsDatabase) {
    const QStringList session = {"secure_access_token", "secure_refresh_token", "sb-127-auth-token"};
    // No private_key_ entry of another account is written here, so conversation secrets can be
    // removed without knowing whose chat they belonged to.
    const QStringList leaving = {"device_key_id_user-r", "shared_secret_conv-gone", "secret_meta_conv-gone",
                                 "group_symmetric_conv-deleted_3"};
    for (const QString& key : session + leaving) runTask(store.write(key, QStringLiteral("a2V5")));
    platform::SecureStore::install(&store);
    // The empty list means that conv-gone and conv-deleted can be found through the store's own
    // entry names alone.
    runTask(EncryptionService::clearKeys(kUser, {}));
    platform::SecureStore::install(nullptr);
    QStringList left = runTask(store.keys());
    left.sort();
    QStringList expected = session;
    expected.sort();
    EXPECT_EQ(left, expected);
}

// Another account keeps its key here too, and its database lists its chats: a secret under
// an earlier name of a chat the leaving account's database no longer lists, and that the
// other's database does not list either, is the leaving account's and goes.
TEST_F(IdentityResetTest, ClearKeysRemovesEarlierNamedSecretsOfGoneChatsNoOtherAccountLists) {
    const QString other = QStringLiteral("33333333-3333-4333-8333-333333333333");
    {
        // Creates the other account's database under the file name derived from its id. The block
        // closes the connection before clearKeys runs.
        chat::sqlite::Connection others(QDir(platform::AppFolders::instance().applicationSupport())
                                            .filePath(chatDatabaseFileName(AccountId(other))));
        others.exec("CREATE TABLE chats (id TEXT PRIMARY KEY); INSERT INTO chats VALUES ('conv-b'), ('conv-bg')");
    }
    // group_symmetric_conv-bg_1 belongs to the listed chat conv-bg: the trailing number has to be
    // set apart from the chat id before the lookup.
    const QStringList staying = {"private_key_" + other, "shared_secret_conv-b", "secret_meta_conv-b",
                                 "group_symmetric_conv-bg_1"};
    const QStringList leaving = {"shared_secret_conv-gone", "secret_meta_conv-gone", "group_symmetric_conv-deleted_3"};
    for (const QString& key : staying + leaving) runTask(store.write(key, QStringLiteral("a2V5")));
    QStringList expected = staying;
    expected.sort();
    EXPECT_EQ(leftAfterClearing({}), expected);
}

// Two accounts keep keys here, both with secrets of chats their databases no longer list:
// the leaving account's entries go by its name, the other's all stay.
TEST_F(IdentityResetTest, ClearKeysTakesEveryEntryUnderTheAccountsNameWhateverItsDatabaseLists) {
    // Entries that carry the account in their name need no lookup of chats. The same chat,
    // conv-gone, has entries of both accounts, and just those of user-r may go.
    const QStringList staying = {"secure_refresh_token", "private_key_user-o", "account_user-o_shared_secret_conv-gone",
                                 "account_user-o_secret_meta_conv-gone", "account_user-o_group_symmetric_conv-gg_2"};
    const QStringList leaving = {"account_user-r_shared_secret_conv-gone", "account_user-r_secret_meta_conv-gone",
                                 "account_user-r_group_symmetric_conv-gg_2", "account_user-r_shared_secret_conv-1"};
    for (const QString& key : staying + leaving) runTask(store.write(key, QStringLiteral("a2V5")));
    platform::SecureStore::install(&store);
    runTask(EncryptionService::clearKeys(kUser, {{QStringLiteral("conv-1"), {kUser, QStringLiteral("peer-x")}}}));
    platform::SecureStore::install(nullptr);
    QStringList left = runTask(store.keys());
    left.sort();
    QStringList expected = staying;
    expected.sort();
    EXPECT_EQ(left, expected);
}

TEST_F(IdentityResetTest, APendingKeyTheBackendCommittedIsRecoveredBeforeAnotherReset) {
    // The answer is lost and the re-read fails too: the outcome stays in doubt.
    backend->resetLostAnswer = QStringLiteral("TimeoutFailure: reset_identity_key timed out");
    // With this read failing as well, the service cannot tell whether the backend committed, so it
    // reports outcomeUnknown and keeps the candidate, the sole local copy of a key that may be
    // active.
    backend->identityReadFailure = QStringLiteral("SocketFailure: Connection refused");
    EXPECT_EQ(runTask(service.resetAccountIdentity(kUser)).failure, IdentityResetFailure::outcomeUnknown);
    ASSERT_TRUE(pendingLeft());
    const QString committed = activeKey();
    // The backend has moved on while this device still holds the old key.
    EXPECT_NE(localPublicKey(), committed);

    // A second reset while still in doubt sends nothing and keeps the candidate.
    const auto pending = runTask(store.read(QStringLiteral("pending_private_key_") + kUser));
    EXPECT_EQ(runTask(service.resetAccountIdentity(kUser)).failure, IdentityResetFailure::outcomeUnknown);
    // Still the one call from the first reset. Sending another candidate would replace the key
    // whose private half is waiting here.
    EXPECT_EQ(backend->resetDevices.size(), 1);
    EXPECT_EQ(runTask(store.read(QStringLiteral("pending_private_key_") + kUser)), pending);

    // The next resolution that can read the backend adopts the committed key.
    backend->identityReadFailure.reset();
    backend->resetLostAnswer.reset();
    // The pending candidate's public half equals the active key, so it becomes the private key and
    // the pending entry goes.
    EXPECT_EQ(runTask(service.resolveIdentityState(kUser)), IdentityState::matched);
    EXPECT_EQ(localPublicKey(), committed);
    EXPECT_FALSE(pendingLeft());
}

TEST_F(IdentityResetTest, APendingKeyLeftByAFailedLocalWriteIsAdoptedAtTheNextResolution) {
    {
        // Ends with the block, so the later resolution runs through the fixture's service on the
        // plain store, as after a keychain that has been unlocked.
        WriteRefusingStore refusing(store, QStringLiteral("private_key_"));
        EncryptionService device(backend, &refusing);
        EXPECT_EQ(runTask(device.resetAccountIdentity(kUser)).failure, IdentityResetFailure::keyNotKept);
    }
    ASSERT_TRUE(pendingLeft());
    const QString committed = activeKey();
    EXPECT_EQ(runTask(service.resolveIdentityState(kUser)), IdentityState::matched);
    EXPECT_EQ(localPublicKey(), committed);
    EXPECT_FALSE(pendingLeft());
}

TEST_F(IdentityResetTest, APendingKeyTheBackendDoesNotHoldIsDropped) {
    // A candidate whose public half was never published, as when a reset stopped before reaching
    // the backend.
    runTask(store.write(QStringLiteral("pending_private_key_") + kUser, crypto::secureRandomBytes(32).toBase64()));
    const auto result = runTask(service.resetAccountIdentity(kUser));
    EXPECT_TRUE(result.keyId);
    // Had the stale candidate been adopted, the local key would not match the active one; the
    // match shows that the reset used a key of its own.
    EXPECT_EQ(localPublicKey(), activeKey());
    EXPECT_FALSE(pendingLeft());
}

}  // namespace
