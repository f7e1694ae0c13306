/*
 * Exercises one-to-one text encryption between two accounts, a and b, which publish their keys
 * through one fake backend while each reads its secrets from its own secure store. A text is
 * usually sealed by a's service and opened by b's, or by b2's once b has republished a key under
 * the same user id. Between the two steps a test changes the published keys, a store entry, the
 * clock or the backend's failure, then checks the text or error, the entries and the key reads.
 * Reads also accumulate during setup, so keyReads is cleared just before a counted step. The
 * closing tests cover JSON output, error classification and the device key id.
 */
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/encryption_accounts.h"
#include "velm_chat/crypto/p256.h"
#include "velm_chat/services/encryption/encryption_failure.h"
#include "velm_chat/services/encryption/key_store_entries.h"
#include "velm_chat/services/encryption/peer_keys.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/utils/state_error.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using velm::test::errorOf;
using velm::test::runTask;

namespace {

// Contains neither user id, so the clearing of secrets by peer name, tested below with
// dm_user-a_user-b, passes this conversation by. Tests that use it depend on the refresh or on the
// staleness check instead.
const QString kConv = QStringLiteral("conv-ab");

// Googletest builds a new fixture for each test, so stores, services and read counts start afresh.
// Some tests also replace backend, a and b halfway; the helpers look these members up at call time
// and therefore follow the replacement.
class DirectTextTest : public ::testing::Test {
protected:
    // Must stay declared before a and b, since members are initialised in declaration order and
    // both accounts are made from this pointer.
    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    std::unique_ptr<test::TestAccount> a = test::makeAccount(backend, QStringLiteral("user-a"));
    std::unique_ptr<test::TestAccount> b = test::makeAccount(backend, QStringLiteral("user-b"));

    // Addresses the recipient by id only, so after a republish the same call seals for whatever
    // key a's service then holds or fetches for user-b.
    EncryptedData encryptAtoB(const QString& text) {
        return runTask(a->service->encryptMessage(text, a->id, b->id, kConv));
    }
    // The sender is fixed to a. Texts written by b2 need a direct service call with the ids the
    // other way round.
    QString decryptAtB(test::TestAccount& reader, const EncryptedData& data) {
        return runTask(reader.service->decryptMessage(data, reader.id, a->id, kConv));
    }
    // Reads the store itself rather than asking the service, so it shows what was really
    // persisted. An absent entry comes back as nullopt.
    std::optional<QString> stored(test::TestAccount& account, const QString& key) {
        return runTask(account.store.read(key));
    }
};

}  // namespace

// Every remainder of the base64 groups, written as standard padded base64.
TEST_F(DirectTextTest, CiphertextsOfEveryLengthAreStandardBase64AndDecrypt) {
    // GCM adds a 16-byte tag and no padding, so the bodies run from 16 to 23 bytes. 16 leaves
    // remainder 1 in groups of three and needs two '=', 17 needs one, 18 needs none.
    for (int n = 0; n <= 7; ++n) {
        const QString text(n, QLatin1Char('a' + n));
        const auto sealed = encryptAtoB(text);
        const QByteArray body = QByteArray::fromBase64(sealed.encryptedContent.toLatin1());
        EXPECT_EQ(body.size(), n + 16);
        // Qt's default decoding is lenient about missing padding and stray characters. Encoding
        // the bytes again and comparing the strings is what catches a non-standard form.
        EXPECT_EQ(QString::fromLatin1(body.toBase64()), sealed.encryptedContent) << n;
        EXPECT_EQ(QString::fromLatin1(QByteArray::fromBase64(sealed.iv.toLatin1()).toBase64()), sealed.iv);
        EXPECT_EQ(decryptAtB(*b, sealed), text);
    }
}

// Texts on either side of the length opened without an allocation read the same with the
// secret at hand as through the full path; of a text whose ciphertext and nonce are both
// broken, the ciphertext is the one named.
TEST_F(DirectTextTest, TextsOfAnyLengthOpenAlikeWithTheSecretAtHand) {
    // With the 16-byte tag the four ASCII texts give bodies of 511, 512, 513 and 529 bytes. The
    // last text has 302 UTF-16 units but takes 300 * 2 + 4 = 604 bytes in UTF-8, so a buffer sized
    // by character count would be too small for it.
    const QString texts[] = {QString(),
                             QString(495, QLatin1Char('a')),
                             QString(496, QLatin1Char('b')),
                             QString(497, QLatin1Char('c')),
                             QString(513, QLatin1Char('d')),
                             QString(300, QChar(u'\u00e9')) + QStringLiteral("👋")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.size());
        const auto sealed = encryptAtoB(text);
        // Has to come before the cached call: in the first round b has no secret for this
        // conversation until the full path derives one.
        EXPECT_EQ(decryptAtB(*b, sealed), text);
        const auto atHand = b->service->decryptMessageWithCachedSecret(sealed, a->id, kConv);
        ASSERT_TRUE(atHand);
        EXPECT_EQ(*atHand, text);
        // Qt compares a null and an empty QString as equal, so the check above can't tell them
        // apart. This one makes sure that a null text comes back null.
        EXPECT_EQ(atHand->isNull(), text.isNull());
    }
    auto broken = encryptAtoB(QStringLiteral("x"));
    broken.iv = QStringLiteral("not base64");
    broken.encryptedContent = QStringLiteral("not base64 either");
    // The cached path reports broken input as nullopt instead of throwing; the named error comes
    // from the full path.
    EXPECT_EQ(b->service->decryptMessageWithCachedSecret(broken, a->id, kConv), std::nullopt);
    EXPECT_EQ(errorOf(b->service->decryptMessage(broken, b->id, a->id, kConv)), QStringLiteral("Invalid base64 in ciphertext"));
    // Valid base64 again, though sealed under another nonce. That doesn't matter, because the iv
    // is rejected before anything is opened.
    broken.encryptedContent = encryptAtoB(QStringLiteral("x")).encryptedContent;
    EXPECT_EQ(errorOf(b->service->decryptMessage(broken, b->id, a->id, kConv)), QStringLiteral("Invalid base64 in iv"));
}

// Both texts go out under the one secret of the conversation, and GCM loses its protection if a
// nonce repeats under a key. Equal plaintexts must therefore differ in iv and in ciphertext.
TEST_F(DirectTextTest, TheRecipientDecryptsAndEveryEncryptionHasItsOwnNonce) {
    const auto first = encryptAtoB(QStringLiteral("Hallo Klasse 4b 👋"));
    const auto second = encryptAtoB(QStringLiteral("Hallo Klasse 4b 👋"));
    EXPECT_NE(first.iv, second.iv);
    EXPECT_NE(first.encryptedContent, second.encryptedContent);
    EXPECT_EQ(QByteArray::fromBase64(first.iv.toLatin1()).size(), 12);
    // The tag travels at the end of encryptedContent, which is why the empty text below still has
    // a body of 16 bytes and no separate authTag is set.
    EXPECT_FALSE(first.authTag);
    EXPECT_EQ(decryptAtB(*b, first), QStringLiteral("Hallo Klasse 4b 👋"));
    EXPECT_EQ(decryptAtB(*b, second), QStringLiteral("Hallo Klasse 4b 👋"));

    const auto empty = encryptAtoB(QString());
    EXPECT_EQ(QByteArray::fromBase64(empty.encryptedContent.toLatin1()).size(), 16);
    EXPECT_EQ(decryptAtB(*b, empty), QString());

    // Both sides hold the same secret, with meta naming the other's key.
    EXPECT_EQ(stored(*a, encryption::sharedSecretEntry(a->id, kConv)), stored(*b, encryption::sharedSecretEntry(b->id, kConv)));
    const auto meta = QJsonDocument::fromJson(stored(*a, encryption::secretMetaEntry(a->id, kConv))->toUtf8()).object();
    // QJsonObject returns its keys sorted, so this proves only which members exist. The order in
    // which they were written is checked on the raw text at the end of the test.
    EXPECT_EQ(meta.keys(), (QStringList{"at", "fp", "kv", "peer", "v"}));
    EXPECT_EQ(meta.value("v").toInt(), 1);
    EXPECT_EQ(meta.value("peer").toString(), b->id);
    // The fingerprint and version describe the peer's key from which the secret was derived. Later
    // tests rely on them to tell a stale secret from a current one.
    EXPECT_EQ(meta.value("fp").toString(), crypto::p256::PublicPoint::fromBase64(b->publicKey).fingerprint());
    EXPECT_EQ(meta.value("kv").toInt(), 1);
    EXPECT_TRUE(stored(*a, encryption::secretMetaEntry(a->id, kConv))->startsWith(QStringLiteral("{\"v\":1,\"peer\":")));
}

// Only the warm-up text is opened before the restart, which leaves b's secret in its store. The
// first text is still unread then, and it opens because both were sealed under the same
// conversation secret.
TEST_F(DirectTextTest, AFreshInstanceDecryptsFromTheStoreWithoutTheBackend) {
    const auto sealed = encryptAtoB(QStringLiteral("from the store"));
    decryptAtB(*b, encryptAtoB(QStringLiteral("warm up")));
    backend->keyReads.clear();
    backend->failure = QStringLiteral("SocketFailure: Connection refused");

    auto restarted = b->freshService();
    EXPECT_EQ(runTask(restarted->decryptMessage(sealed, b->id, a->id, kConv)), QStringLiteral("from the store"));
    EXPECT_TRUE(backend->keyReads.isEmpty());
}

// b2 seals with a secret made from its new key while a still holds the one from the old key, so
// a's first open fails authentication. The refresh fetches the key once, sees version 2, derives
// the secret again and opens the text.
TEST_F(DirectTextTest, APeerKeyChangeCostsOneFailedAttemptOneRefreshAndThenSucceeds) {
    test::TempDir dir;
    test::LogCapture logs;
    decryptAtB(*b, encryptAtoB(QStringLiteral("before")));  // a now holds a secret from b's first key

    // b republishes at version 2 from a new device and writes to a.
    auto b2 = test::republish(*b, 2);
    const auto sealed = runTask(b2->service->encryptMessage(QStringLiteral("after"), b2->id, a->id, kConv));

    // Drops the reads made during setup and by b2's sealing, so the count below belongs to a's
    // decryption alone.
    backend->keyReads.clear();
    EXPECT_EQ(runTask(a->service->decryptMessage(sealed, a->id, b2->id, kConv)), QStringLiteral("after"));
    EXPECT_EQ(backend->keyReads.value(b2->id), 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("Initial decryption failed, attempting key refresh...")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Key version changed for user-b: 1 → 2, clearing shared secrets")));
    // Secrets and scalars never reach the log.
    for (const auto& secret : {a->scalar.toBase64(), b2->scalar.toBase64(), *stored(*a, encryption::sharedSecretEntry(a->id, kConv))}) {
        // By now the entry holds the secret derived after the refresh, so the check covers the new
        // secret as well as both private scalars.
        EXPECT_FALSE(logs.contains(secret));
    }

    const auto meta = QJsonDocument::fromJson(stored(*a, encryption::secretMetaEntry(a->id, kConv))->toUtf8()).object();
    // The meta must move together with the secret. Had it kept the old fingerprint, the new secret
    // would look stale at the next use.
    EXPECT_EQ(meta.value("fp").toString(), crypto::p256::PublicPoint::fromBase64(b2->publicKey).fingerprint());
    EXPECT_EQ(meta.value("kv").toInt(), 2);

    // The next message needs no refresh.
    backend->keyReads.clear();
    const auto next = runTask(b2->service->encryptMessage(QStringLiteral("again"), b2->id, a->id, kConv));
    EXPECT_EQ(runTask(a->service->decryptMessage(next, a->id, b2->id, kConv)), QStringLiteral("again"));
    // An empty map covers both directions: b2 seals without reading a's key, and a opens without
    // reading b's.
    EXPECT_TRUE(backend->keyReads.isEmpty());
}

// A peer's texts that never open (a forged tag) refetch the peer's key once per interval,
// not once per message; a real text of the peer still opens meanwhile.
TEST_F(DirectTextTest, GarbageTextsRefetchThePeersKeyOncePerInterval) {
    test::FakeClockScope clock;
    test::LogCapture logs;
    decryptAtB(*b, encryptAtoB(QStringLiteral("warm up")));
    auto garbage = encryptAtoB(QStringLiteral("forged"));
    QByteArray body = QByteArray::fromBase64(garbage.encryptedContent.toLatin1());
    // Flips one bit in the last byte, which belongs to the tag. Length and base64 stay valid, so
    // the text fails at authentication, the kind of failure that leads to a key refresh.
    body[body.size() - 1] = char(body.back() ^ 0x01);
    garbage.encryptedContent = QString::fromLatin1(body.toBase64());

    backend->keyReads.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(errorOf(b->service->decryptMessage(garbage, b->id, a->id, kConv)), QStringLiteral("no error"));
    }
    EXPECT_EQ(backend->keyReads.value(a->id), 1);
    EXPECT_EQ(logs.summaries().filter("Initial decryption failed, attempting key refresh...").size(), 1);
    // The failed attempts and their one refresh must leave b with a working secret.
    EXPECT_EQ(decryptAtB(*b, encryptAtoB(QStringLiteral("real"))), QStringLiteral("real"));

    // The interval runs from the refresh that was made, and later refused attempts don't extend
    // it. At kIntervalMs - 1 the count stays 1; one millisecond more makes exactly kIntervalMs and
    // allows the second read.
    clock.clock.advance(encryption::PeerRefreshLimiter::kIntervalMs - 1);
    EXPECT_NE(errorOf(b->service->decryptMessage(garbage, b->id, a->id, kConv)), QStringLiteral("no error"));
    EXPECT_EQ(backend->keyReads.value(a->id), 1);
    clock.clock.advance(1);
    EXPECT_NE(errorOf(b->service->decryptMessage(garbage, b->id, a->id, kConv)), QStringLiteral("no error"));
    EXPECT_EQ(backend->keyReads.value(a->id), 2);
}

// Learning of a new key doesn't remove this conversation's secret, as its id doesn't name the
// peer. The next encryption finds that the stored fingerprint no longer matches the peer's key,
// and derives again.
TEST_F(DirectTextTest, ASecretThatTheFreshPeerKeyNoLongerExplainsIsDerivedAgain) {
    decryptAtB(*b, encryptAtoB(QStringLiteral("before")));
    auto b2 = test::republish(*b, 2);

    // a learns of the new key (version check), then encrypts: the stale secret is dropped.
    EXPECT_TRUE(runTask(a->service->checkAndRefreshPublicKeyIfChanged(b2->id)));
    // b2 kept the id user-b, so sealing for b->id now means sealing for b2's key.
    const auto sealed = encryptAtoB(QStringLiteral("re-derived"));
    backend->keyReads.clear();
    EXPECT_EQ(runTask(b2->service->decryptMessage(sealed, b2->id, a->id, kConv)), QStringLiteral("re-derived"));
    EXPECT_EQ(backend->keyReads.value(a->id), 1);  // b2's first contact with a's key, no refresh
}

// Without meta there is no fingerprint to hold against the new peer key, so the stored secret
// stays in use even after the version check has seen version 2.
TEST_F(DirectTextTest, ASecretWithoutMetaIsNeverJudgedStale) {
    // A made-up value that comes from no key exchange between a and b2. That b2 fails to open the
    // text at the end shows that a really sealed with it.
    const auto secret = crypto::SecureBytes(QByteArray(32, '\x07'));
    // Written under the older entry name, which lacks the account id. The encryption below is the
    // read that moves it.
    runTask(a->store.write(QStringLiteral("shared_secret_") + kConv, secret.toBase64()));
    auto b2 = test::republish(*b, 2);
    runTask(a->service->checkAndRefreshPublicKeyIfChanged(b2->id));

    const auto sealed = encryptAtoB(QStringLiteral("old secret"));
    // Moved under the account's name by its first read.
    EXPECT_EQ(stored(*a, encryption::sharedSecretEntry(a->id, kConv)), secret.toBase64());
    EXPECT_FALSE(stored(*a, QStringLiteral("shared_secret_") + kConv));
    EXPECT_FALSE(stored(*a, encryption::secretMetaEntry(a->id, kConv)));
    EXPECT_THROW(runTask(b2->service->decryptMessage(sealed, b2->id, a->id, kConv)), std::exception);
}

// The refusal sits at the point of derivation, before any key is fetched, so it costs no backend
// read. It surfaces as a StateError and isn't treated as a failed open that a refresh might cure.
TEST_F(DirectTextTest, ASelfConversationRaisesTheStateErrorWithoutARefresh) {
    backend->keyReads.clear();
    const auto sealed = EncryptedData{QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA=="), QStringLiteral("AAAAAAAAAAAAAAAA"), {}};
    EXPECT_THROW(runTask(a->service->decryptMessage(sealed, a->id, a->id, QStringLiteral("self"))), StateError);
    EXPECT_EQ(errorOf(a->service->encryptMessage(QStringLiteral("x"), a->id, a->id, QStringLiteral("self"))),
              QStringLiteral("selfPeerDerive: refusing self-ECDH for conversation self"));
    EXPECT_TRUE(backend->keyReads.isEmpty());

    // A secret already cached under that id is served: the refusal comes after the caches.
    runTask(a->store.write(QStringLiteral("shared_secret_self"), crypto::SecureBytes(QByteArray(32, '\x01')).toBase64()));
    // The stored secret is found first, so derivation, and with it the refusal, is never reached.
    EXPECT_NO_THROW(runTask(a->service->encryptMessage(QStringLiteral("x"), a->id, a->id, QStringLiteral("self"))));
}

// Each case breaks b's published key in one way. The sender must get the exact error text, while
// canEncryptForConversation turns the same failure into a plain false.
TEST_F(DirectTextTest, PeerKeyFailuresCarryTheirTexts) {
    // An uncompressed P-256 point takes 65 bytes: the 0x04 prefix and two coordinates of 32. This
    // key is one byte short, so it decodes as base64 but fails the format check.
    const QString shortKey = QString::fromLatin1(QByteArray(64, '\x04').toBase64());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString error;
    };
    // The lambdas reach backend and b through the fixture, so each acts on the objects rebuilt in
    // the loop and not on those present when the table was made.
    const Case cases[] = {
        {"no row", [&] { backend->keys.remove(b->id); }, QStringLiteral("No public key found for user user-b")},
        {"placeholder", [&] { backend->publish(b->id, QStringLiteral("ECDH_NOT_SUPPORTED_ON_DEVICE"), 1, "k"); },
         QStringLiteral("Recipient has placeholder keys - real device required")},
        {"64 bytes", [&] { backend->publish(b->id, shortKey, 1, "k"); }, QStringLiteral("Invalid public key format")},
        {"backend refusal", [&] { backend->failure = QStringLiteral("PostgrestError(message: boom)"); },
         QStringLiteral("Failed to fetch public key: PostgrestError(message: boom)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so a failure or a row from the case before can't leak in. The
        // accounts must exist before arrange runs, since it alters what they published.
        backend = std::make_shared<test::FakeEncryptionBackend>();
        a = test::makeAccount(backend, QStringLiteral("user-a"));
        b = test::makeAccount(backend, QStringLiteral("user-b"));
        c.arrange();
        EXPECT_EQ(errorOf(a->service->encryptMessage(QStringLiteral("x"), a->id, b->id, kConv)), c.error);
        EXPECT_FALSE(runTask(a->service->canEncryptForConversation(a->id, b->id)));
    }
}

// Having keys means only that a real entry is present, not that its scalar is usable. An unusable
// scalar therefore answers true here and fails later, when it is needed.
TEST_F(DirectTextTest, OwnKeyEntriesDecideWhetherTheDeviceHasKeys) {
    struct Case {
        const char* name;
        std::optional<QString> entry;
        bool hasKeys;
        QString encryptError;
    };
    const QByteArray order = QByteArray::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The order reduces to zero modulo itself, so the last two cases end in the same error.
    const Case cases[] = {
        {"absent", std::nullopt, false,
         QStringLiteral("Private key not found for user user-a. Call generateUserKeys() first.")},
        {"placeholder", QStringLiteral("ECDH_NOT_SUPPORTED_ON_DEVICE"), false,
         QStringLiteral("Private key not found for user user-a. Call generateUserKeys() first.")},
        {"zero scalar", crypto::SecureBytes(32).toBase64(), true,
         QStringLiteral("Private key for user user-a is not a usable P-256 scalar")},
        {"scalar equal to the order", QString::fromLatin1(order.toBase64()), true,
         QStringLiteral("Private key for user user-a is not a usable P-256 scalar")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the service, which is given a plain pointer to it, so the store outlives
        // its user.
        platform::InMemorySecureStore store;
        if (c.entry) runTask(store.write(QStringLiteral("private_key_user-a"), *c.entry));
        EncryptionService service(backend, &store);
        EXPECT_EQ(runTask(service.hasUserKeys(a->id)), c.hasKeys);
        EXPECT_EQ(errorOf(service.encryptMessage(QStringLiteral("x"), a->id, b->id, QStringLiteral("c-") + c.name)),
                  c.encryptError);
        // An absent key is answered with nullopt, but a present key that yields no point is an
        // error, so the two can't be confused.
        if (!c.hasKeys) EXPECT_FALSE(runTask(service.accountPublicKeyBase64(a->id)));
        else EXPECT_EQ(errorOf(service.accountPublicKeyBase64(a->id)),
                       QStringLiteral("Local private key for user-a yields no public point"));
    }
}

TEST_F(DirectTextTest, AStoredScalarAboveTheOrderIsReducedButKeptAsStored) {
    // d + n names the same key as d; the stored bytes stay as they are.
    const QByteArray order = QByteArray::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    QByteArray small(32, '\0');
    small[31] = 5;
    QByteArray big = order;
    // The order ends in 0x51, so adding 5 gives 0x56 without a carry and the whole number is n +
    // 5, which reduces to 5. The cast avoids arithmetic on a signed char.
    big[31] = char(quint8(big[31]) + 5);
    const QString bigText = QString::fromLatin1(big.toBase64());
    runTask(a->store.write(QStringLiteral("private_key_user-a"), bigText));
    // Publishes the point of the scalar 5. b can open a's text only if a reduces its stored scalar
    // to that same value.
    backend->publish(a->id, crypto::p256::publicPointOf(crypto::SecureBytes(small))->toBase64(), 2, "k2");

    EXPECT_EQ(runTask(a->service->accountPublicKeyBase64(a->id)), backend->keys[a->id].last().publicKey);
    EXPECT_EQ(stored(*a, QStringLiteral("private_key_user-a")), bigText);
    const auto sealed = encryptAtoB(QStringLiteral("reduced"));
    EXPECT_EQ(runTask(b->service->decryptMessage(sealed, b->id, a->id, kConv)), QStringLiteral("reduced"));
}

TEST_F(DirectTextTest, PeerKeysAreCachedForTwentyFourWholeHours) {
    test::FakeClockScope clock;
    auto service = a->freshService();
    runTask(service->canEncryptForConversation(a->id, b->id));
    backend->keyReads.clear();

    // 23 hours and 59 minutes are 86,340 seconds, one minute short of a day, and the cached key
    // still serves. The LL suffix keeps the microsecond product in 64 bits.
    clock.clock.setNowMicros(clock.clock.nowMicros() + (23LL * 60 + 59) * 60 * 1000000);
    runTask(service->canEncryptForConversation(a->id, b->id));
    EXPECT_EQ(backend->keyReads.value(b->id), 0);

    // The last 60 seconds bring the age to exactly 24 hours, which already counts as expired.
    clock.clock.setNowMicros(clock.clock.nowMicros() + 60LL * 1000000);
    runTask(service->canEncryptForConversation(a->id, b->id));
    EXPECT_EQ(backend->keyReads.value(b->id), 1);
}

// Two conversations with the same peer differ only in whether their id contains the peer's id. A
// fetch that meets a new version clears the first at once and leaves the second for its next use.
TEST_F(DirectTextTest, AVersionChangeClearsTheSecretsOfConversationsNamingThePeer) {
    test::FakeClockScope clock;
    backend = std::make_shared<test::FakeEncryptionBackend>();
    a = test::makeAccount(backend, QStringLiteral("user-a"));
    b = test::makeAccount(backend, QStringLiteral("user-b"), std::nullopt);  // no key_version: counts as 1
    const QString named = QStringLiteral("dm_user-a_user-b");
    const QString other = QStringLiteral("conv-other");
    runTask(a->service->encryptMessage(QStringLiteral("x"), a->id, b->id, named));
    runTask(a->service->encryptMessage(QStringLiteral("x"), a->id, b->id, other));
    EXPECT_FALSE(runTask(a->service->checkAndRefreshPublicKeyIfChanged(b->id)));

    // The cached entry expires; the next fetch meets version 2.
    auto b2 = test::republish(*b, 2);
    clock.clock.setNowMicros(clock.clock.nowMicros() + 24LL * 3600 * 1000000);
    // Nothing is sealed here. The clearing is a side effect of the key fetch itself, set off by
    // the expired cache entry.
    EXPECT_TRUE(runTask(a->service->canEncryptForConversation(a->id, b2->id)));
    EXPECT_FALSE(stored(*a, encryption::sharedSecretEntry(a->id, named)));
    EXPECT_FALSE(stored(*a, encryption::secretMetaEntry(a->id, named)));
    EXPECT_TRUE(stored(*a, encryption::sharedSecretEntry(a->id, other)));  // left to the staleness check

    // Both must end at the new key by different routes: the named one has no secret left and
    // derives one, the other replaces its stale secret.
    for (const QString& conv : {named, other}) {
        const auto sealed = runTask(a->service->encryptMessage(QStringLiteral("new"), a->id, b2->id, conv));
        EXPECT_EQ(runTask(b2->service->decryptMessage(sealed, b2->id, a->id, conv)), QStringLiteral("new"));
    }
}

// b signs out of his last device and his key goes inactive on the server. a's device, the
// instance that sealed for b and a fresh one alike (a send may build its own), asks again
// once the last confirmation is kActiveCheckMs old, once per interval however many texts
// go, finds no key and seals nothing; b's next key then takes over. A check the server does
// not answer lets the send go on.
TEST_F(DirectTextTest, AWithdrawnPeerKeyIsNoKeyOnceTheCheckIntervalPassesAndItsNextKeyTakesOver) {
    test::FakeClockScope clock;
    clock.clock.advance(encryption::PeerKeys::kActiveCheckMs);  // another test's confirmation ages out
    EXPECT_EQ(decryptAtB(*b, encryptAtoB(QStringLiteral("before"))), QStringLiteral("before"));
    for (auto& row : backend->keys[b->id]) row.isActive = false;

    backend->keyReads.clear();
    clock.clock.advance(encryption::PeerKeys::kActiveCheckMs - 1);
    for (int i = 0; i < 3; ++i) encryptAtoB(QStringLiteral("within the interval"));
    // A new instance makes no read either, so the time of the last confirmation is shared between
    // instances and not kept in each service.
    runTask(a->freshService()->encryptMessage(QStringLiteral("within"), a->id, b->id, kConv));
    EXPECT_EQ(backend->keyReads.value(b->id), 0);

    // A check that cannot reach the server holds nothing back: the send meets the network itself.
    clock.clock.advance(1);
    backend->failure = QStringLiteral("offline (no network transport)");
    EXPECT_EQ(decryptAtB(*b, encryptAtoB(QStringLiteral("offline"))), QStringLiteral("offline"));
    backend->failure.reset();

    const QString noKey = QStringLiteral("No public key found for user user-b");
    // The clock hasn't moved since the unanswered check, yet this send asks again: a check without
    // an answer doesn't count as a confirmation.
    EXPECT_EQ(errorOf(a->freshService()->encryptMessage(QStringLiteral("gone"), a->id, b->id, kConv)), noKey);
    EXPECT_EQ(errorOf(a->service->encryptMessage(QStringLiteral("gone"), a->id, b->id, kConv)), noKey);
    // The distinct type lets a caller recognise a missing peer key without comparing message
    // texts.
    EXPECT_THROW(runTask(a->service->encryptMessage(QStringLiteral("gone"), a->id, b->id, kConv)), encryption::PeerHasNoKey);

    auto b2 = test::republish(*b, 2);
    // No time has passed here either, so the finding that b has no key isn't held for an interval,
    // and the secret from b's first key isn't used again.
    const auto sealed = encryptAtoB(QStringLiteral("for the next key"));
    EXPECT_EQ(runTask(b2->service->decryptMessage(sealed, b2->id, a->id, kConv)), QStringLiteral("for the next key"));
}

// True means that the key is new to this instance or its version changed. A backend failure and an
// unknown user both answer false, so false doesn't prove that the key is current.
TEST_F(DirectTextTest, TheVersionCheckAnswers) {
    auto fresh = a->freshService();
    EXPECT_TRUE(runTask(fresh->checkAndRefreshPublicKeyIfChanged(b->id)));   // first sight
    EXPECT_FALSE(runTask(fresh->checkAndRefreshPublicKeyIfChanged(b->id)));  // same version
    backend->failure = QStringLiteral("offline (no network transport)");
    EXPECT_FALSE(runTask(fresh->checkAndRefreshPublicKeyIfChanged(b->id)));
    backend->failure.reset();
    const auto answers = runTask(fresh->checkAndRefreshMultiplePublicKeys({b->id, QStringLiteral("nobody")}));
    EXPECT_EQ(answers, (QMap<QString, bool>{{b->id, false}, {QStringLiteral("nobody"), false}}));
}

TEST_F(DirectTextTest, InvalidatingARecipientDropsItsSecretAndKey) {
    encryptAtoB(QStringLiteral("x"));
    runTask(a->service->invalidateKeysForRecipient(b->id, kConv));
    EXPECT_FALSE(stored(*a, encryption::sharedSecretEntry(a->id, kConv)));
    EXPECT_FALSE(stored(*a, encryption::secretMetaEntry(a->id, kConv)));
    backend->keyReads.clear();
    encryptAtoB(QStringLiteral("y"));
    // With no time passed the cached key would still serve and the count would be 0. The single
    // read shows that the key was dropped along with the secret.
    EXPECT_EQ(backend->keyReads.value(b->id), 1);
}

// Compares the serialised bytes, because a sorted object would put authTag first. An unset authTag
// is left out entirely rather than written as null.
TEST(EncryptedDataTest, JsonHasItsMembersInOrder) {
    EXPECT_EQ((EncryptedData{"c", "i", {}}.toJson().toJson()), QByteArray(R"({"encrypted":"c","iv":"i"})"));
    EXPECT_EQ((EncryptedData{"c", "i", "t"}.toJson().toJson()), QByteArray(R"({"encrypted":"c","iv":"i","authTag":"t"})"));
}

TEST(OfflineTest, TellsALostNetworkFromARefusal) {
    // Marks are found inside wrapped messages too, as in a failed key fetch that carries a
    // timeout. The words host and not found aren't enough by themselves: the database error about
    // the host of a chat contains both and must stay a refusal.
    const std::pair<std::optional<QString>, bool> cases[] = {
        {std::nullopt, false},
        {QStringLiteral("offline (circuit open: host unreachable)"), true},
        {QStringLiteral("offline (no network transport)"), true},
        {QStringLiteral("SocketFailure: the connection broke"), true},
        {QStringLiteral("TimeoutFailure: no answer within 12000 ms"), true},
        {QStringLiteral("ClientException: Failed host lookup: 'x'"), true},
        {QStringLiteral("Connection reset by peer"), true},
        {QStringLiteral("Network is unreachable"), true},
        {QStringLiteral("Failed to fetch public key: TimeoutFailure: Query timeout after 10s"), true},
        {QStringLiteral("Exception: Query failed: SocketFailure: Connection broke"), true},
        {QStringLiteral("SocketFailure: Host backend.example not found"), true},
        {QStringLiteral("Failed to fetch public key: Host not found"), true},
        {QStringLiteral("Database error: host of the chat not found"), false},
        {QStringLiteral("PostgrestError(message: permission denied, code: 42501, details: , hint: )"), false},
        {QStringLiteral("No group epoch row for c epoch 1"), false},
    };
    for (const auto& [text, offline] : cases) {
        SCOPED_TRACE(text.value_or("null").toStdString());
        EXPECT_EQ(isOfflineLikeError(text), offline);
    }
    EXPECT_STREQ(TransientNetworkException("fetch_group_participants", QStringLiteral("offline (x)")).what(),
                 "TransientNetworkException(fetch_group_participants: offline (x))");
    EXPECT_STREQ(TransientNetworkException("op").what(), "TransientNetworkException(op)");
}

TEST(DeviceKeyIdTest, ReadsAndFailsSoftly) {
    platform::InMemorySecureStore store;
    EncryptionService service(std::make_shared<test::FakeEncryptionBackend>(), &store);
    EXPECT_FALSE(runTask(service.readDeviceKeyId("u")));
    runTask(store.write("device_key_id_u", ""));
    EXPECT_FALSE(runTask(service.readDeviceKeyId("u")));
    runTask(store.write("device_key_id_u", "11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(runTask(service.readDeviceKeyId("u")), QStringLiteral("11111111-2222-4333-8444-555555555555"));
    // A valid id is stored at this point, yet a failing store still gives nullopt and no
    // exception, so a caller can't tell a read failure from a missing id.
    store.setFailing(true);
    EXPECT_FALSE(runTask(service.readDeviceKeyId("u")));
}
