#include "core/thread_context.h"
#include "platform/preferences.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/encryption/device_registrar.h"
#include "velm_chat/services/encryption/identity_state.h"
#include "velm_chat/utils/state_error.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velm;
using namespace velm::chat;
using velm::test::errorOf;
using velm::test::runTask;
using KeyRow = test::FakeEncryptionBackend::KeyRow;

namespace {

const QString kUser = QStringLiteral("user-1");

QString newPublicKey() { return crypto::p256::publicPointOf(crypto::secureRandomBytes(32))->toBase64(); }

// One device of kUser over a fake backend, with a key in its store or without.
class IdentityTest : public ::testing::Test {
protected:
    IdentityTest() { core::ThreadContext::reset<IdentityStateNotifier>(); }
    ~IdentityTest() override { core::ThreadContext::reset<IdentityStateNotifier>(); }

    void giveLocalKey() {
        scalar = crypto::secureRandomBytes(32);
        localKey = crypto::p256::publicPointOf(scalar)->toBase64();
        runTask(store.write(QStringLiteral("private_key_") + kUser, scalar.toBase64()));
    }
    QStringList storeKeys() { return runTask(store.keys()); }
    std::optional<QString> entry(const QString& name) { return runTask(store.read(name + kUser)); }
    IdentityState resolve() { return runTask(service.resolveIdentityState(kUser)); }

    test::TempDir dir;
    test::PreferencesScope prefs;
    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    platform::InMemorySecureStore store;
    EncryptionService service{backend, &store};
    crypto::SecureBytes scalar;
    QString localKey;
};

struct ResolutionCase {
    const char* name;
    bool localKey;
    // The account's rows, given the device's public key.
    std::function<QList<KeyRow>(const QString& local)> rows;
    IdentityState expected;
    bool mintsDeviceId;    // "device_key_id_" written by the resolution
    int publishes;         // user_public_keys rows written
    const char* claimKey;  // the key id claimed ("published": the row written), or nullptr
};

// The registry as the encryption service reaches it: who asked to be listed.
class RecordingRegistrar final : public DeviceRegistrar {
public:
    RecordingRegistrar() { DeviceRegistrar::install(this); }
    ~RecordingRegistrar() override { DeviceRegistrar::install(nullptr); }
    QCoro::Task<> registerThisDevice(QString deviceId, QString userId, QString origin) override {
        registered << deviceId + " " + userId + " " + origin;
        co_return;
    }
    QStringList registered;
};

QList<KeyRow> none(const QString&) { return {}; }

TEST_F(IdentityTest, TheResolutionTableReachesEveryStateWithItsEffects) {
    const QList<ResolutionCase> cases{
        {"no key, no rows", false, none, IdentityState::virginAccount, true, 1, "published"},
        {"key, no rows", true, none, IdentityState::orphanLocalKey, true, 1, "published"},
        {"key is the active row", true,
         [](const QString& l) { return QList<KeyRow>{{"k-old", newPublicKey(), 1, false}, {"k-1", l, 2, true}}; },
         IdentityState::matched, true, 0, "k-1"},
        {"key is an older active row", true,
         [](const QString& l) { return QList<KeyRow>{{"k-1", l, 1, true}, {"k-2", newPublicKey(), 2, true}}; },
         IdentityState::supersededLocalKey, false, 0, nullptr},
        {"key is inactive while another is active", true,
         [](const QString& l) { return QList<KeyRow>{{"k-1", l, 1, false}, {"k-2", newPublicKey(), 2, true}}; },
         IdentityState::supersededLocalKey, false, 0, nullptr},
        {"key never published", true,
         [](const QString&) { return QList<KeyRow>{{"k-1", newPublicKey(), 1, true}}; },
         IdentityState::foreignLocalKey, false, 0, nullptr},
        {"no key, an active row", false,
         [](const QString&) { return QList<KeyRow>{{"k-1", newPublicKey(), 1, true}}; }, IdentityState::newDevice,
         false, 0, nullptr},
        {"key is an inactive row, none active", true,
         [](const QString& l) { return QList<KeyRow>{{"k-0", newPublicKey(), 1, false}, {"k-1", l, 2, false}}; },
         IdentityState::zeroActiveRecoverable, true, 0, "k-1"},
        {"key matches no row, none active", true,
         [](const QString&) { return QList<KeyRow>{{"k-1", newPublicKey(), 1, false}}; },
         IdentityState::zeroActiveForeign, false, 0, nullptr},
        {"no key, none active", false,
         [](const QString&) { return QList<KeyRow>{{"k-1", newPublicKey(), 1, false}}; },
         IdentityState::zeroActiveNoLocal, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRegistrar registrar;
        auto fresh = std::make_shared<test::FakeEncryptionBackend>();
        backend = fresh;
        platform::InMemorySecureStore deviceStore;
        store.setFailing(false);
        EncryptionService device(backend, &deviceStore);
        QString local;
        if (c.localKey) {
            const auto d = crypto::secureRandomBytes(32);
            local = crypto::p256::publicPointOf(d)->toBase64();
            runTask(deviceStore.write(QStringLiteral("private_key_") + kUser, d.toBase64()));
        }
        fresh->keys[kUser] = c.rows(local);
        const auto rowsBefore = fresh->keys[kUser].size();

        EXPECT_EQ(runTask(device.resolveIdentityState(kUser)), c.expected);

        const auto deviceId = runTask(deviceStore.read(QStringLiteral("device_key_id_") + kUser));
        EXPECT_EQ(deviceId.has_value(), c.mintsDeviceId);
        const auto privateKey = runTask(deviceStore.read(QStringLiteral("private_key_") + kUser));
        EXPECT_EQ(privateKey.has_value(), c.localKey || c.expected == IdentityState::virginAccount);
        EXPECT_EQ(fresh->keys[kUser].size() - rowsBefore, c.publishes);
        if (c.publishes > 0) {
            const auto& row = fresh->keys[kUser].last();
            if (c.localKey) {
                EXPECT_EQ(row.publicKey, local);
            }
            EXPECT_EQ(row.publicKey, runTask(device.accountPublicKeyBase64(kUser)).value_or(QString()));
        }
        if (c.claimKey) {
            // Every device left holding the key is listed in the registry, so a sign-out can revoke it.
            ASSERT_EQ(fresh->claims.size(), 1);
            const QString claimed = QString::fromLatin1(c.claimKey) == QLatin1String("published")
                                        ? fresh->keys[kUser].last().keyId
                                        : QString::fromLatin1(c.claimKey);
            EXPECT_EQ(fresh->claims[0].first, claimed);
            EXPECT_EQ(fresh->claims[0].second, deviceId.value_or(QString()));
            EXPECT_EQ(registrar.registered, QStringList{deviceId.value_or(QString()) + " " + kUser + " bootstrap"});
        } else {
            EXPECT_TRUE(fresh->claims.isEmpty());
            EXPECT_TRUE(registrar.registered.isEmpty());
        }
        EXPECT_EQ(platform::Preferences::instance().getString(EncryptionService::identityStatePrefsKey(kUser)),
                  identityStateName(c.expected));
        EXPECT_EQ(EncryptionService::identityStateNotifier().value(), c.expected);
    }
}

TEST_F(IdentityTest, AStoreOrQueryFailureGivesUnknownAndWritesNothing) {
    struct Case {
        const char* name;
        bool storeFails;
        bool queryFails;
        const char* line;
    };
    const QList<Case> cases{
        {"store", true, false, "IDENTITY: local keystore unreadable for user-1"},
        {"query", false, true, "IDENTITY: key query failed for user-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        store.setFailing(c.storeFails);
        if (c.queryFails) backend->failure = QStringLiteral("offline (no route)");
        EXPECT_EQ(resolve(), IdentityState::unknown);
        store.setFailing(false);
        backend->failure.reset();
        EXPECT_TRUE(storeKeys().isEmpty());
        EXPECT_TRUE(backend->keys.isEmpty());
        EXPECT_TRUE(logs.contains(QString::fromLatin1(c.line)));
        EXPECT_EQ(platform::Preferences::instance().getString(EncryptionService::identityStatePrefsKey(kUser)),
                  QStringLiteral("unknown"));
    }
}

TEST_F(IdentityTest, TwoFirstMintsOnANewAccountEndWithOnePublishedKey) {
    platform::InMemorySecureStore otherStore;
    EncryptionService other(backend, &otherStore);
    std::optional<IdentityState> otherState;
    // The other device resolves (and publishes) while this one is about to publish.
    backend->beforePublish = [&]() { otherState = runTask(other.resolveIdentityState(kUser)); };

    EXPECT_EQ(resolve(), IdentityState::newDevice);
    EXPECT_EQ(otherState, IdentityState::virginAccount);
    ASSERT_EQ(backend->keys[kUser].size(), 1);
    EXPECT_EQ(backend->keys[kUser][0].publicKey, runTask(other.accountPublicKeyBase64(kUser)).value_or(QString()));
    EXPECT_FALSE(entry(QStringLiteral("private_key_")));
    EXPECT_FALSE(entry(QStringLiteral("device_key_id_")));
    // The next resolution of the losing device sees the winner's key.
    EXPECT_EQ(resolve(), IdentityState::newDevice);
}

TEST_F(IdentityTest, AFailedUploadKeepsTheKeyAndTheNextResolutionPublishesIt) {
    backend->publishFailure = QStringLiteral("TimeoutFailure");
    EXPECT_EQ(errorOf(service.resolveIdentityState(kUser)), QStringLiteral("Failed to upload public key: TimeoutFailure"));
    EXPECT_EQ(EncryptionService::identityStateNotifier().value(), std::nullopt);
    EXPECT_TRUE(entry(QStringLiteral("private_key_")));
    backend->publishFailure.reset();
    EXPECT_EQ(resolve(), IdentityState::orphanLocalKey);
    EXPECT_EQ(resolve(), IdentityState::matched);
}

TEST_F(IdentityTest, ActiveRowsOfEqualVersionTakeTheFirstReturned) {
    giveLocalKey();
    backend->keys[kUser] = {{"k-a", localKey, 2, true}, {"k-b", newPublicKey(), 2, true}};
    EXPECT_EQ(resolve(), IdentityState::matched);
    backend->keys[kUser] = {{"k-b", newPublicKey(), 2, true}, {"k-a", localKey, 2, true}};
    EXPECT_EQ(resolve(), IdentityState::supersededLocalKey);
}

TEST_F(IdentityTest, TheNotifierTellsItsListenersOfChangesOnly) {
    QList<std::optional<IdentityState>> heard;
    auto& notifier = EncryptionService::identityStateNotifier();
    notifier.set(std::nullopt);
    const int id = notifier.addListener([&](auto state) { heard << state; });
    backend->keys[kUser] = {{"k-1", newPublicKey(), 1, true}};
    resolve();
    resolve();
    notifier.removeListener(id);
    notifier.set(std::nullopt);
    EXPECT_EQ(heard, (QList<std::optional<IdentityState>>{IdentityState::newDevice}));
}

TEST_F(IdentityTest, ImportAcceptsOnlyTheScalarOfThePublishedKey) {
    const auto d = crypto::secureRandomBytes(32);
    const QString published = crypto::p256::publicPointOf(d)->toBase64();
    const auto other = crypto::secureRandomBytes(32);
    struct Case {
        const char* name;
        QString scalar;
        const char* warning;
    };
    const QList<Case> cases{
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'x').toBase64()), "scalar is 31 bytes, expected 32"},
        {"another key", other.toBase64(), "G·d does not equal the published public key — nothing written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        EXPECT_FALSE(runTask(service.importIdentityScalarBase64(published, "k-1", c.scalar, kUser)));
        EXPECT_TRUE(logs.contains(QString::fromUtf8(c.warning)));
        EXPECT_TRUE(storeKeys().isEmpty());
    }

    runTask(store.write(QStringLiteral("shared_secret_conv-1"), QStringLiteral("b2xk")));
    EXPECT_TRUE(runTask(service.importIdentityScalarBase64(published, "k-1", d.toBase64(), kUser)));
    EXPECT_EQ(entry(QStringLiteral("private_key_")), d.toBase64());
    EXPECT_TRUE(entry(QStringLiteral("device_key_id_")));
    EXPECT_FALSE(runTask(store.read(QStringLiteral("shared_secret_conv-1"))));
    ASSERT_EQ(backend->claims.size(), 1);
    EXPECT_EQ(backend->claims[0].first, QStringLiteral("k-1"));
    EXPECT_EQ(runTask(service.exportIdentityScalarBase64(kUser)), d.toBase64());
}

TEST_F(IdentityTest, ExportGivesNothingForAMissingOrUnusableScalar) {
    const QList<std::optional<QString>> stored{std::nullopt, QString(), EncryptionService::kNoKeyPlaceholder,
                                               QString::fromLatin1(QByteArray(16, 'a').toBase64())};
    for (const auto& value : stored) {
        SCOPED_TRACE(value.value_or(QStringLiteral("none")).toStdString());
        if (value) runTask(store.write(QStringLiteral("private_key_") + kUser, *value));
        EXPECT_EQ(runTask(service.exportIdentityScalarBase64(kUser)), std::nullopt);
    }
}

TEST_F(IdentityTest, AHistoryTransferKeyIsKeptUnderTheAccountOnlyWhenItIs32Bytes) {
    for (const qsizetype size : {0, 16, 31, 33}) {
        EXPECT_THROW(runTask(service.storeHistoryTransferKey(kUser, crypto::SecureBytes(size))), std::invalid_argument)
            << size;
    }
    EXPECT_TRUE(storeKeys().isEmpty());
    const crypto::SecureBytes key(QByteArray(32, '\x5a'));
    runTask(service.storeHistoryTransferKey(kUser, key));
    EXPECT_EQ(entry(QStringLiteral("history_transfer_key_")), key.toBase64());
    EXPECT_EQ(storeKeys(), QStringList{historyTransferKeyEntry(kUser)});
}

TEST_F(IdentityTest, TheTriStateCheckDoesNotCompareTheLocalKey) {
    EXPECT_EQ(runTask(service.validateKeysExistTriState(kUser)), KeyValidationState::invalid);
    giveLocalKey();
    struct Case {
        const char* name;
        QList<KeyRow> rows;
        std::optional<QString> failure;
        KeyValidationState expected;
    };
    const QList<Case> cases{
        {"superseded but valid", {{"k-1", localKey, 1, false}, {"k-2", newPublicKey(), 2, true}}, {},
         KeyValidationState::valid},
        {"no row", {}, {}, KeyValidationState::invalid},
        {"placeholder", {{"k-1", EncryptionService::kNoKeyPlaceholder, 1, true}}, {}, KeyValidationState::invalid},
        {"not a point", {{"k-1", QStringLiteral("AAAA"), 1, true}}, {}, KeyValidationState::invalid},
        {"query failed", {{"k-1", localKey, 1, true}}, QStringLiteral("TimeoutFailure"), KeyValidationState::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->keys[kUser] = c.rows;
        backend->failure = c.failure;
        EXPECT_EQ(runTask(service.validateKeysExistTriState(kUser)), c.expected);
    }
}

TEST_F(IdentityTest, ActingForTheAccountNeedsTheActiveKeyUnlessTheBackendIsUnreachable) {
    const QString prefix = QStringLiteral("assertLocalKeyMatchesServer: ");
    EXPECT_EQ(errorOf(service.assertLocalKeyMatchesServer(kUser)),
              prefix + "user-1 publishes no active identity key, so no member could ever unwrap what this device wraps");
    backend->keys[kUser] = {{"k-1", newPublicKey(), 1, true}};
    EXPECT_EQ(errorOf(service.assertLocalKeyMatchesServer(kUser)),
              prefix + "this device holds no private key for user-1");
    giveLocalKey();
    EXPECT_EQ(errorOf(service.assertLocalKeyMatchesServer(kUser)),
              prefix + "this device holds a key that is not the active published key of user-1 — refusing to act "
                       "for the account");
    backend->keys[kUser].append({"k-2", localKey, 2, true});
    EXPECT_EQ(errorOf(service.assertLocalKeyMatchesServer(kUser)), QStringLiteral("no error"));
    backend->keys[kUser] = {{"k-1", newPublicKey(), 1, true}};
    backend->identityReadFailure = QStringLiteral("offline (no route)");
    EXPECT_EQ(errorOf(service.assertLocalKeyMatchesServer(kUser)), QStringLiteral("no error"));
}

}  // namespace
