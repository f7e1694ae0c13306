#include "core/clock.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/crypto/secure_random.h"
#include "velm_chat/services/inbound/row_decryption.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace velm;
using namespace velm::chat;
using velm::test::runTask;

namespace {

const QString kConv = QStringLiteral("conv-ab");
const QString kGroupConv = QStringLiteral("group-ab");

// A keychain that answers every read a while later, by the clock: a derivation from the
// store is still in flight when the next text arrives.
class SlowSecureStore final : public platform::SecureStore {
public:
    explicit SlowSecureStore(platform::SecureStore& inner) : inner_(inner) {}
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await core::sleep(50);
        co_return co_await inner_.read(std::move(key));
    }
    QCoro::Task<> write(QString key, QString value) override { co_await inner_.write(std::move(key), std::move(value)); }
    QCoro::Task<> remove(QString key) override { co_await inner_.remove(std::move(key)); }
    QCoro::Task<QStringList> keys() override { co_return co_await inner_.keys(); }

private:
    platform::SecureStore& inner_;
};

QCoro::Task<std::vector<std::optional<QString>>> awaitAll(std::vector<QCoro::Task<std::optional<QString>>> tasks) {
    std::vector<std::optional<QString>> out;
    for (auto& task : tasks) {
        auto plain = co_await std::move(task);
        out.push_back(std::move(plain));
    }
    co_return out;
}

// b writes to a; a's rows are decrypted by RowDecryption over a's service (or another one).
struct Conversation {
    Conversation() {
        backend->join(kGroupConv, a->id);
        backend->join(kGroupConv, b->id);
    }

    EncryptedData fromB(const QString& text) { return runTask(b->service->encryptMessage(text, b->id, a->id, kConv)); }
    // a holds the pairwise secret of the conversation, derived from b's current key.
    void warmUp() { runTask(a->service->decryptMessage(fromB(QStringLiteral("warm up")), a->id, b->id, kConv)); }

    test::FakeClockScope clockScope;
    test::TempDir dir;
    test::LogCapture logs;
    std::shared_ptr<test::FakeEncryptionBackend> backend = std::make_shared<test::FakeEncryptionBackend>();
    std::unique_ptr<test::TestAccount> a = test::makeAccount(backend, QStringLiteral("user-a"));
    std::unique_ptr<test::TestAccount> b = test::makeAccount(backend, QStringLiteral("user-b"));
    // a's keychain on a slow device, in a fresh instance with empty caches.
    SlowSecureStore slowStore{a->store};
    EncryptionService slowService{backend, &slowStore};
};

}  // namespace

// Whatever key is at hand, a text is decrypted or given up exactly as through the full
// path: one attempt line per attempt, a refresh after a key that no longer opens it.
TEST(RowDecryptionTest, AKeyAtHandChangesNothingButTheWayThere) {
    struct Setup {
        EncryptionService* reader;
        std::optional<qint64> epoch;
        EncryptedData sealed;
    };
    struct Case {
        const char* name;
        std::function<Setup(Conversation&)> prepare;
        int texts;  // sent at once
        bool opens;
        int attempts;   // attempt lines per text
        int refreshes;  // key refreshes in all
    };
    const Case cases[] = {
        {"a cached secret",
         [](Conversation& t) {
             t.warmUp();
             return Setup{t.a->service.get(), std::nullopt, t.fromB(QStringLiteral("hello"))};
         },
         1, true, 1, 0},
        {"a cached secret of the peer's old key",
         [](Conversation& t) {
             t.warmUp();
             auto b2 = test::republish(*t.b, 2);
             auto sealed = runTask(b2->service->encryptMessage(QStringLiteral("hello"), b2->id, t.a->id, kConv));
             return Setup{t.a->service.get(), std::nullopt, sealed};
         },
         1, true, 1, 1},
        // The old secret would still open it, but it is stale once a knows b's new key.
        {"a text under the peer's old key once a knows the new one",
         [](Conversation& t) {
             t.warmUp();
             auto sealed = t.fromB(QStringLiteral("hello"));
             auto b2 = test::republish(*t.b, 2);
             runTask(t.a->service->checkAndRefreshPublicKeyIfChanged(t.b->id));
             return Setup{t.a->service.get(), std::nullopt, sealed};
         },
         1, false, 3, 1},  // refreshed once: the next attempts are within the interval
        {"texts arriving while the stored secret is read",
         [](Conversation& t) {
             t.warmUp();
             return Setup{&t.slowService, std::nullopt, t.fromB(QStringLiteral("hello"))};
         },
         3, true, 1, 0},
        {"a cached secret that opens nothing of this text",
         [](Conversation& t) {
             t.warmUp();
             auto sealed = t.fromB(QStringLiteral("hello"));
             sealed.iv = QStringLiteral("AAAAAAAAAAAAAAAA");
             return Setup{t.a->service.get(), std::nullopt, sealed};
         },
         1, false, 3, 1},  // the peer's key is refreshed once, not at every attempt
        {"a cached group key",
         [](Conversation& t) {
             runTask(t.b->service->bootstrapGroupEpochOneIfAbsent(kGroupConv, t.b->id, {t.a->id}));
             const auto key = runTask(t.a->service->loadOrFetchGroupSymmetricKey(kGroupConv, t.a->id, 1));
             auto sealed = runTask(t.b->service->encryptGroupMessage(QStringLiteral("hello"), key));
             return Setup{t.a->service.get(), 1, sealed};
         },
         1, true, 1, 0},
        {"a cached group key that does not open the text",
         [](Conversation& t) {
             runTask(t.b->service->bootstrapGroupEpochOneIfAbsent(kGroupConv, t.b->id, {t.a->id}));
             runTask(t.a->service->loadOrFetchGroupSymmetricKey(kGroupConv, t.a->id, 1));
             const auto other = crypto::secureRandomBytes(32);
             auto sealed = runTask(t.b->service->encryptGroupMessage(QStringLiteral("hello"), other));
             return Setup{t.a->service.get(), 1, sealed};
         },
         1, false, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation t;
        const Setup setup = c.prepare(t);
        t.logs.reset();
        RowDecryption decryption(*setup.reader);
        std::vector<QCoro::Task<std::optional<QString>>> tasks;
        for (int i = 0; i < c.texts; ++i) {
            tasks.push_back(decryption.decryptWithRetries(setup.sealed, t.a->id, t.b->id,
                                                          setup.epoch ? kGroupConv : kConv, setup.epoch,
                                                          QStringLiteral("m%1").arg(i), RowDecryption::messageLogs()));
        }
        const qint64 start = core::clock().monotonicMs();
        const auto plains = runTask(awaitAll(std::move(tasks)), &t.clockScope.clock);
        for (const auto& plain : plains) EXPECT_EQ(plain, c.opens ? std::optional(QStringLiteral("hello")) : std::nullopt);

        const QStringList texts = t.logs.texts();
        for (int i = 0; i < c.texts; ++i) {
            const QString id = QStringLiteral("m%1").arg(i);
            EXPECT_EQ(texts.filter(QStringLiteral("🔐 DECRYPTION: Incoming message ") + id + QStringLiteral(" (attempt ")).size(),
                      c.attempts);
            EXPECT_EQ(texts.filter(QStringLiteral("✅ DECRYPTION: Message decrypted successfully: ") + id).size(),
                      c.opens ? 1 : 0);
            EXPECT_EQ(texts.filter(QRegularExpression(QStringLiteral("^❌ DECRYPTION: Attempt \\d failed for ") + id)).size(),
                      c.opens ? 0 : 3);
        }
        EXPECT_EQ(texts.filter(QStringLiteral("Initial decryption failed, attempting key refresh...")).size(), c.refreshes);
        // A group waits between its attempts; a direct text does not.
        const qint64 waited = core::clock().monotonicMs() - start;
        if (setup.epoch && !c.opens) {
            EXPECT_GE(waited, 2 * RowDecryption::kGroupRetryWaitMs);
        } else if (!c.opens) {
            EXPECT_EQ(waited, 0);
        }
    }
}

// A pairwise text that opens nothing: the push context's reaction waits 450 ms after its
// first and second tries, as a group's would; every other kind tries again at once.
TEST(RowDecryptionTest, OnlyABackgroundReactionWaitsBetweenItsPairwiseTries) {
    struct Case {
        const char* name;
        RowDecryption::Logs logs;
        qint64 waited;
    };
    const Case cases[] = {
        {"a background reaction", RowDecryption::backgroundReactionLogs(), 2 * RowDecryption::kGroupRetryWaitMs},
        {"a background message", RowDecryption::backgroundMessageLogs(), 0},
        {"a reaction in the window", RowDecryption::reactionLogs(), 0},
        {"a message in the window", RowDecryption::messageLogs(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation t;
        t.warmUp();
        EncryptedData sealed = t.fromB(QStringLiteral("👍"));
        sealed.iv = QStringLiteral("AAAAAAAAAAAAAAAA");
        t.logs.reset();
        RowDecryption decryption(*t.a->service);
        const qint64 start = core::clock().monotonicMs();
        const auto plain = runTask(decryption.decryptWithRetries(sealed, t.a->id, t.b->id, kConv, std::nullopt,
                                                                 QStringLiteral("r1"), c.logs),
                                   &t.clockScope.clock);
        EXPECT_FALSE(plain);
        EXPECT_EQ(t.logs.texts().filter(c.logs.attempt + QStringLiteral("r1 (attempt ")).size(), RowDecryption::kAttempts);
        const qint64 waited = core::clock().monotonicMs() - start;
        if (c.waited > 0) {
            EXPECT_GE(waited, c.waited);
            EXPECT_LT(waited, c.waited + RowDecryption::kGroupRetryWaitMs);
        } else {
            EXPECT_EQ(waited, 0);
        }
    }
}
