#include "velm_chat/services/encryption/key_store_entries.h"
#include "supabase/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"
#include "velm_chat/crypto/aes_gcm.h"
#include "velm_chat/crypto/derivation_labels.h"
#include "velm_chat/crypto/hkdf.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/utils/state_error.h"

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using velm::test::errorOf;
using velm::test::runTask;

namespace {

const QString kGroup = QStringLiteral("group-1");

class GroupKeyTest : public ::testing::Test {
protected:
    GroupKeyTest() {
        for (auto* account : {a.get(), b.get(), c.get()}) backend->join(kGroup, account->id);
    }

    crypto::SecureBytes load(test::TestAccount& account, qint64 epoch) {
        return runTask(account.service->loadOrFetchGroupSymmetricKey(kGroup, account.id, epoch));
    }
    QStringList wrapTargets(int rotation) {
        QStringList out;
        for (const auto& wrap : backend->rotations.at(rotation).wraps) out << wrap.targetUserId;
        return out;
    }

    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    std::unique_ptr<test::TestAccount> a = test::makeAccount(backend, QStringLiteral("user-a"));
    std::unique_ptr<test::TestAccount> b = test::makeAccount(backend, QStringLiteral("user-b"));
    // c has a key on its device but never published it.
    std::unique_ptr<test::TestAccount> c = test::makeAccount(backend, QStringLiteral("user-c"), 1, false);
};

crypto::SecureBytes hkdf(const crypto::SecureBytes& ikm, const QString& info, const char* prefix) {
    return crypto::hkdfSha256Bytes(ikm.view(), crypto::labels::kGroupWrapSalt, QByteArray(prefix) + info.toUtf8());
}

}  // namespace

TEST_F(GroupKeyTest, ABootstrapWrapsForEveryMemberWithAKeyAndSkipsTheOthers) {
    const QStringList skipped =
        runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {b->id, c->id, b->id}));
    EXPECT_EQ(skipped, QStringList{c->id});
    ASSERT_EQ(backend->rotations.size(), 1);
    EXPECT_EQ(wrapTargets(0), (QStringList{b->id, a->id}));
    EXPECT_EQ(backend->rotations[0].epoch, 1);
    EXPECT_EQ(backend->rotations[0].reason, QStringLiteral("create"));
    EXPECT_EQ(backend->rotations[0].creatorId, a->id);
    EXPECT_EQ(backend->rotations[0].actorKeyId, a->keyId);

    const auto key = load(*a, 1);
    EXPECT_EQ(key.size(), 32);
    EXPECT_EQ(load(*b, 1), key);
    EXPECT_EQ(errorOf(c->service->loadOrFetchGroupSymmetricKey(kGroup, c->id, 1)),
              QStringLiteral("No group key wrap for you in group-1 epoch 1"));

    const auto sealed = runTask(a->service->encryptGroupMessage(QStringLiteral("Elternabend am Dienstag"), key));
    EXPECT_EQ(runTask(b->service->decryptGroupMessage(sealed, load(*b, 1))), QStringLiteral("Elternabend am Dienstag"));

    // An existing epoch is adopted, not replaced.
    EXPECT_TRUE(runTask(b->service->bootstrapGroupEpochOneIfAbsent(kGroup, b->id, {a->id})).isEmpty());
    EXPECT_EQ(backend->rotations.size(), 1);
}

TEST_F(GroupKeyTest, TheFirstSendCreatesEpochOneForTheActiveMembers) {
    auto d = test::makeAccount(backend, QStringLiteral("user-d"));
    backend->participants[kGroup].append(ParticipantRow{d->id, QStringLiteral("2025-02-01T10:00:00Z")});

    const auto send = runTask(b->service->ensureGroupEncryptionForSend(b->id, kGroup));
    EXPECT_EQ(send.epoch, 1);
    EXPECT_EQ(wrapTargets(0), (QStringList{a->id, b->id}));  // c has no key, d has left
    EXPECT_EQ(load(*a, 1), send.groupKey);

    const auto again = runTask(a->service->ensureGroupEncryptionForSend(a->id, kGroup));
    EXPECT_EQ(again.epoch, 1);
    EXPECT_EQ(again.groupKey, send.groupKey);
    EXPECT_EQ(backend->rotations.size(), 1);

    backend->participants.remove(QStringLiteral("empty"));
    EXPECT_EQ(errorOf(a->service->ensureGroupEncryptionForSend(a->id, QStringLiteral("empty"))),
              QStringLiteral("No active members for group empty"));
}

TEST_F(GroupKeyTest, TwoConcurrentBootstrapsEndOnTheWinnersEpoch) {
    // b's bootstrap runs to its end between a's read of "no epoch" and a's insert.
    backend->beforeRotate = [&](const RotateGroupEpochRequest&) {
        runTask(b->service->bootstrapGroupEpochOneIfAbsent(kGroup, b->id, {a->id, b->id, c->id}));
    };
    const QStringList skipped = runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id, c->id}));

    EXPECT_TRUE(skipped.isEmpty());
    ASSERT_EQ(backend->rotations.size(), 1);
    EXPECT_EQ(backend->rotations[0].creatorId, b->id);
    EXPECT_EQ(load(*a, 1), load(*b, 1));
}

TEST_F(GroupKeyTest, WrapsOfTheOlderSchemesStillUnwrap) {
    test::TempDir dir;
    test::LogCapture logs;
    const auto groupKey = crypto::secureRandomBytes(32);
    const auto aPub = crypto::p256::PublicPoint::fromBase64(a->publicKey);
    const auto bPub = crypto::p256::PublicPoint::fromBase64(b->publicKey);
    const auto ecdhAB = *crypto::p256::sharedX(a->scalar, bPub);
    EXPECT_EQ(*crypto::p256::sharedX(b->scalar, aPub), ecdhAB);

    struct Case {
        const char* name;
        test::TestAccount* reader;
        crypto::SecureBytes wrapKey;  // what the creator a wrapped under
        bool legacy;
    };
    const Case cases[] = {
        {"current pairwise", b.get(), hkdf(ecdhAB, kGroup, crypto::labels::kGroupPairwiseWrapPrefix), false},
        {"legacy raw ECDH", b.get(), ecdhAB, true},
        {"current self-wrap", a.get(), hkdf(a->scalar, kGroup + "|7", crypto::labels::kGroupSelfWrapPrefix), false},
        {"legacy raw scalar", a.get(), a->scalar, true},
        {"legacy self-wrap without epoch", a.get(), hkdf(a->scalar, kGroup, crypto::labels::kGroupSelfWrapPrefix), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sealed = crypto::aes_gcm::seal(c.wrapKey, groupKey.view());
        backend->epochCreators[{kGroup, 7}] = a->id;
        backend->wraps[{kGroup, 7, c.reader->id}] = GroupKeyWrapRow{
            QString::fromLatin1(sealed.ciphertextAndTag.toBase64()), QString::fromLatin1(sealed.iv.toBase64()),
            QStringLiteral("ignored")};
        platform::InMemorySecureStore freshStore;
        runTask(freshStore.write(QStringLiteral("private_key_") + c.reader->id, c.reader->scalar.toBase64()));
        EncryptionService reader(backend, &freshStore);
        EXPECT_EQ(runTask(reader.loadOrFetchGroupSymmetricKey(kGroup, c.reader->id, 7)), groupKey);
        EXPECT_EQ(runTask(freshStore.read(encryption::groupKeyEntry(c.reader->id, kGroup, 7))), groupKey.toBase64());
        EXPECT_EQ(logs.contains(QStringLiteral("Group key unwrap used legacy compatibility path for group-1 epoch 7")),
                  c.legacy);
        EXPECT_FALSE(logs.contains(groupKey.toBase64()));
        logs.reset();
    }
}

TEST_F(GroupKeyTest, MissingRowsAndBadWrapsFailWithTheirTexts) {
    EXPECT_EQ(errorOf(a->service->loadOrFetchGroupSymmetricKey(kGroup, a->id, 7)),
              QStringLiteral("No group epoch row for group-1 epoch 7"));
    EXPECT_EQ(backend->groupReads, 1);  // the wrap is not read

    backend->epochCreators[{kGroup, 7}] = b->id;
    EXPECT_EQ(errorOf(a->service->loadOrFetchGroupSymmetricKey(kGroup, a->id, 7)),
              QStringLiteral("No group key wrap for you in group-1 epoch 7"));

    const auto wrong = crypto::aes_gcm::seal(crypto::secureRandomBytes(32), crypto::secureRandomBytes(32).view());
    backend->wraps[{kGroup, 7, a->id}] = GroupKeyWrapRow{QString::fromLatin1(wrong.ciphertextAndTag.toBase64()),
                                                         QString::fromLatin1(wrong.iv.toBase64()), std::nullopt};
    EXPECT_EQ(errorOf(a->service->loadOrFetchGroupSymmetricKey(kGroup, a->id, 7)),
              QStringLiteral("Failed to unwrap group key for group-1 epoch 7: AES-GCM authentication failed"));
    EXPECT_FALSE(runTask(a->store.read(encryption::groupKeyEntry(a->id, kGroup, 7))));
}

TEST_F(GroupKeyTest, ANetworkOutageIsTransientAndAStoredKeyNeedsNoNetwork) {
    runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id}));
    const auto key = load(*b, 1);

    struct Case {
        const char* name;
        QString failure;
    };
    const Case cases[] = {
        {"offline", QStringLiteral("offline (no network transport)")},
        {"circuit open", QStringLiteral("offline (circuit open: host unreachable)")},
        {"socket", QStringLiteral("SocketFailure: Connection refused")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->failure = c.failure;
        auto restarted = b->freshService();
        EXPECT_EQ(runTask(restarted->loadOrFetchGroupSymmetricKey(kGroup, b->id, 1)), key);
        try {
            runTask(restarted->loadOrFetchGroupSymmetricKey(kGroup, b->id, 2));
            ADD_FAILURE() << "loaded an epoch offline";
        } catch (const TransientNetworkException& e) {
            EXPECT_EQ(e.operation(), QStringLiteral("fetch_group_epoch_created_by"));
            EXPECT_EQ(e.cause(), c.failure);
        }
        try {
            runTask(restarted->ensureGroupEncryptionForSend(b->id, kGroup));
            ADD_FAILURE() << "prepared a send offline";
        } catch (const TransientNetworkException& e) {
            EXPECT_EQ(e.operation(), QStringLiteral("fetch_latest_group_epoch"));
        }
    }

    // A refusal is not an outage: no epoch is known.
    backend->failure = QStringLiteral("PostgrestError(message: permission denied, code: 42501, details: , hint: )");
    EXPECT_EQ(runTask(b->service->fetchLatestGroupEpoch(kGroup)), std::nullopt);
}

TEST_F(GroupKeyTest, ARotationMakesTheNextEpochAndKeepsTheOldOnesReadable) {
    runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id, c->id}));
    const auto first = load(*b, 1);

    const auto outcome =
        runTask(b->service->rotateGroupEncryptionEpoch({a->id, b->id, c->id}, b->id, kGroup, QStringLiteral("member_add")));
    EXPECT_EQ(outcome.epoch, 2);
    EXPECT_EQ(outcome.skipped, QStringList{c->id});
    EXPECT_EQ(backend->rotations.last().reason, QStringLiteral("member_add"));
    EXPECT_EQ(backend->rotations.last().actorKeyId, b->keyId);
    const auto second = load(*a, 2);
    EXPECT_EQ(load(*b, 2), second);
    EXPECT_FALSE(second == first);
    EXPECT_EQ(load(*a, 1), first);

    // Told of the epoch by the realtime channel, a fresh reader loads it at once.
    auto reader = a->freshService();
    runTask(reader->onRemoteGroupEpochInserted(kGroup, a->id, 2));
    runTask(reader->onRemoteGroupEpochInserted(kGroup, a->id, 9));  // not there yet: only logged
    backend->failure = QStringLiteral("offline (no network transport)");
    EXPECT_EQ(runTask(reader->loadOrFetchGroupSymmetricKey(kGroup, a->id, 2)), second);
}

TEST_F(GroupKeyTest, ARotationWithoutUsableWrapsFails) {
    runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id}));
    struct Case {
        const char* name;
        QStringList members;
        QString error;
    };
    const Case cases[] = {
        {"no members", {}, QStringLiteral("Cannot rotate group key with no active members")},
        {"nobody has a key", {c->id, QStringLiteral("user-x")},
         QStringLiteral("No group key wraps could be created for epoch 2 (all 2 members failed derivation)")},
        {"actor not listed", {b->id, c->id}, QStringLiteral("Group key self-wrap missing for creator user-a at epoch 2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(a->service->rotateGroupEncryptionEpoch(c.members, a->id, kGroup, QStringLiteral("wrap_catchup"))),
                  c.error);
    }
    EXPECT_EQ(backend->rotations.size(), 1);
}

TEST_F(GroupKeyTest, ADuplicateEpochIsAdoptedOnlyWhenItIsNewer) {
    // No epoch yet: the rotation bootstraps.
    const auto boot = runTask(a->service->rotateGroupEncryptionEpoch({a->id, b->id, c->id}, a->id, kGroup,
                                                                     QStringLiteral("member_add")));
    EXPECT_EQ(boot.epoch, 1);
    EXPECT_EQ(boot.skipped, QStringList{c->id});

    // The call is repeated after the backend stored it: its own epoch comes back via the self-wrap.
    backend->answerDuplicateAfterStoring = true;
    const auto repeated =
        runTask(a->service->rotateGroupEncryptionEpoch({a->id, b->id}, a->id, kGroup, QStringLiteral("peer_rekey")));
    EXPECT_EQ(repeated.epoch, 2);
    EXPECT_TRUE(repeated.skipped.isEmpty());
    EXPECT_EQ(load(*a, 2), load(*b, 2));

    // A conflict that shows no newer epoch is passed on.
    backend->beforeRotate = [&](const RotateGroupEpochRequest& request) {
        backend->epochCreators[{kGroup, request.epoch}] = b->id;
        backend->staleLatestEpochReads = 1;
    };
    try {
        runTask(a->service->rotateGroupEncryptionEpoch({a->id, b->id}, a->id, kGroup, QStringLiteral("peer_rekey")));
        ADD_FAILURE() << "no conflict";
    } catch (const supabase::PostgrestException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("23505"));
    }
}

// Two members re-key at once after joining: the epoch written first was wrapped for the
// members its device had read, before the other one joined. The other finds no key for
// itself in it and re-keys over it for every member it knows, instead of being left out.
TEST_F(GroupKeyTest, ALostRaceToAnEpochWithoutTheLosersKeyReKeysOverIt) {
    auto d = test::makeAccount(backend, QStringLiteral("user-d"));
    backend->join(kGroup, d->id);
    runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id}));
    // b's epoch 2, for a and b only, lands while d's is on its way.
    backend->beforeRotate = [&](const RotateGroupEpochRequest& request) {
        backend->epochCreators[{kGroup, request.epoch}] = b->id;
    };
    const auto outcome = runTask(
        d->service->rotateGroupEncryptionEpoch({a->id, b->id, d->id}, d->id, kGroup, QStringLiteral("invite_accepted")));
    EXPECT_EQ(outcome.epoch, 3);
    ASSERT_EQ(backend->rotations.size(), 2);
    EXPECT_EQ(backend->rotations.last().epoch, 3);
    EXPECT_EQ(backend->rotations.last().reason, QStringLiteral("invite_accepted"));
    EXPECT_EQ(wrapTargets(1), (QStringList{a->id, b->id, d->id}));
    const auto key = load(*d, 3);
    EXPECT_EQ(load(*a, 3), key);
    EXPECT_EQ(load(*b, 3), key);
}

TEST_F(GroupKeyTest, ADeviceWithAStaleKeyNeitherCreatesNorRotates) {
    runTask(a->service->bootstrapGroupEpochOneIfAbsent(kGroup, a->id, {a->id, b->id}));
    const auto written = backend->rotations.size();
    const QString other = QStringLiteral("group-2");
    backend->join(other, a->id);
    backend->join(other, b->id);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString refusal;  // empty: goes ahead without an actor key id
    };
    const Case cases[] = {
        {"superseded key", [&] { test::republish(*a, 2); },
         QStringLiteral("assertLocalKeyMatchesServer: this device holds a key that is not the active published key "
                        "of user-a — refusing to act for the account")},
        {"no active key", [&] { backend->keys.remove(a->id); },
         QStringLiteral("assertLocalKeyMatchesServer: user-a publishes no active identity key, so no member could ever "
                        "unwrap what this device wraps")},
        {"unreadable published key", [&] { backend->identityReadFailure = QStringLiteral("offline (no network transport)"); },
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keysBefore = backend->keys;
        c.arrange();
        const auto rotations = backend->rotations.size();
        if (c.refusal.isEmpty()) {
            const auto outcome =
                runTask(a->service->rotateGroupEncryptionEpoch({a->id, b->id}, a->id, kGroup, QStringLiteral("peer_rekey")));
            EXPECT_EQ(backend->rotations.size(), rotations + 1);
            EXPECT_EQ(backend->rotations.last().actorKeyId, std::nullopt);
            EXPECT_EQ(load(*b, outcome.epoch), load(*a, outcome.epoch));
        } else {
            for (auto task : {0, 1}) {
                try {
                    if (task == 0) {
                        runTask(a->service->rotateGroupEncryptionEpoch({a->id, b->id}, a->id, kGroup,
                                                                       QStringLiteral("peer_rekey")));
                    } else {
                        runTask(a->service->bootstrapGroupEpochOneIfAbsent(other, a->id, {b->id}));
                    }
                    ADD_FAILURE() << "went ahead";
                } catch (const StateError& e) {
                    EXPECT_EQ(QString::fromUtf8(e.what()), c.refusal);
                }
            }
            EXPECT_EQ(backend->rotations.size(), rotations);
        }
        backend->keys = keysBefore;
        backend->identityReadFailure.reset();
    }
    EXPECT_GT(backend->rotations.size(), written);
}

TEST_F(GroupKeyTest, GroupTextsDecodeLenientlyAndRefuseAWrongKey) {
    const auto key = crypto::secureRandomBytes(32);
    const auto sealed = crypto::aes_gcm::seal(key, QByteArray("ok \xff\xfe end"));
    const EncryptedData data{QString::fromLatin1(sealed.ciphertextAndTag.toBase64()),
                             QString::fromLatin1(sealed.iv.toBase64()), std::nullopt};
    EXPECT_EQ(runTask(a->service->decryptGroupMessage(data, key)), QStringLiteral("ok \uFFFD\uFFFD end"));
    EXPECT_THROW(runTask(a->service->decryptGroupMessage(data, crypto::secureRandomBytes(32))),
                 crypto::aes_gcm::AuthenticationError);

    const auto empty = runTask(a->service->encryptGroupMessage(QString(), key));
    EXPECT_EQ(QByteArray::fromBase64(empty.encryptedContent.toLatin1()).size(), 16);
    EXPECT_EQ(runTask(a->service->decryptGroupMessage(empty, key)), QString());
}

TEST_F(GroupKeyTest, CanEncryptOnlyWithOwnKeysAndAPublishedPeerKey) {
    EXPECT_TRUE(runTask(a->service->canEncryptForConversation(a->id, b->id)));
    EXPECT_FALSE(runTask(a->service->canEncryptForConversation(a->id, c->id)));
    platform::InMemorySecureStore empty;
    EncryptionService keyless(backend, &empty);
    EXPECT_FALSE(runTask(keyless.canEncryptForConversation(a->id, b->id)));
}
