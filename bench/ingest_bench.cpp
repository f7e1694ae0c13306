// The ingest of 10,000 received texts (decrypt, store, status) beside its raw baseline in
// the same run: raw OpenSSL AES-256-GCM decryption of the same texts plus a raw sqlite3
// insert of each into the same schema, all in one transaction. The raw insert writes the
// row the project stores (every column it sets, read back from its first stored round);
// a second raw line writes only the eleven columns a bare message needs, for scale.
// Prints the rate of each and project ÷ raw as a share of the raw rate.
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/status/delivery_acknowledgment_service.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/inbound_stack.h"
#include "bench/ingest_support.h"
#include "bench/raw_sqlite.h"

#include <QDir>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

// Under valgrind --tool=callgrind --instr-atstart=no only the project's rounds are counted.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

using namespace velm;
using bench::openEmptyRaw;
using bench::RawText;
using bench::rawRound;
using bench::SameRowInsert;
using bench::sameRowInsert;
using bench::seconds;

namespace {

constexpr int kTexts = 10000;
constexpr int kRounds = 3;
using bench::kChat;
using bench::kPeer;
using bench::kText;

QCoro::Task<> ingestAll(chat::InboundMessageRouter& router, std::vector<QJsonObject> rows) {
    std::vector<QCoro::Task<chat::IncomingResult>> running;
    running.reserve(rows.size());
    for (auto& row : rows) running.push_back(router.ingest(std::move(row), true));
    for (auto& task : running) co_await std::move(task);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    test::TempDir dirs;
    test::PreferencesScope prefs;
    const QString owner = bench::kOwner;
    bench::InboundStack stack(owner, kPeer, kChat);
    auto& router = stack.router;
    auto& peer = stack.peer;

    // The peer's rows, encrypted before any timing. Each carries every column of the
    // backend's "messages" table, as realtime and sync deliver a row.
    const QJsonObject serverRow = bench::serverRowTemplate(kPeer, kChat);
    std::vector<std::vector<QJsonObject>> rounds(kRounds);
    qint64 n = 0;
    for (auto& rows : rounds) {
        for (int i = 0; i < kTexts; ++i, ++n) {
            const auto sealed = test::runTask(peer->service->encryptMessage(kText, kPeer, owner, kChat));
            const QString created = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + n, true).toIso8601String();
            QJsonObject row = serverRow;
            row.insert("id", bench::id('m', n));
            row.insert("encrypted_content", sealed.encryptedContent);
            row.insert("encryption_metadata", QJsonObject{{"iv", sealed.iv}});
            row.insert("created_at", created);
            row.insert("updated_at", created);
            rows.push_back(row);
        }
    }
    // Raw: the same texts under a raw key, decrypted and inserted into an empty file of the schema.
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    std::vector<std::vector<RawText>> rawRounds(kRounds);
    for (auto& texts : rawRounds) {
        texts = bench::rawTexts(key, kText, kTexts, n);
        n += kTexts;
    }
    const QString folder = dirs.folders()->applicationSupport();
    sqlite3* bare = openEmptyRaw(folder, QStringLiteral("33333333-3333-4333-8333-333333333333"));
    sqlite3* same = openEmptyRaw(folder, QStringLiteral("44444444-4444-4444-8444-444444444444"));
    sqlite3_stmt* bareInsert = bench::prepareRaw(
        bare, "INSERT INTO messages (id, conversation_id, sender_id, type, content, status, reactions, mentions, "
              "link_previews, sequence_number, created_at) VALUES (?, ?, ?, 'text', ?, 'delivered', '{}', '[]', '[]', ?, ?)");
    const QByteArray chatUtf8 = kChat.toUtf8();
    const QByteArray peerUtf8 = kPeer.toUtf8();
    const auto bindBare = [&](const RawText& t, const QByteArray& text, qint64 seq) {
        sqlite3_bind_text(bareInsert, 1, t.id.constData(), int(t.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 2, chatUtf8.constData(), int(chatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 3, peerUtf8.constData(), int(peerUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(bareInsert, 4, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(bareInsert, 5, seq);
        sqlite3_bind_text(bareInsert, 6, t.createdAt.constData(), int(t.createdAt.size()), SQLITE_STATIC);
    };
    SameRowInsert sameInsert;
    const auto bindSame = [&](const bench::RawText& t, const QByteArray& text, qint64 seq) {
        bench::bindSameRow(sameInsert, t, text, seq);
    };
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);

    double project = 1e9;
    double baseline = 1e9;
    double bareBaseline = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        CALLGRIND_START_INSTRUMENTATION;
        test::runTask(ingestAll(router, std::move(rounds[r])));
        CALLGRIND_STOP_INSTRUMENTATION;
        project = std::min(project, seconds(start));

        if (r == 0) {
            sqlite3* stored = bench::openRaw(QDir(folder).filePath("velm_chat_" + owner + ".db"));
            sameInsert = sameRowInsert(stored, same);
            sqlite3_close(stored);
        }
        baseline = std::min(baseline, rawRound(same, ctx, rawRounds[r], sameInsert.statement, bindSame));
        bareBaseline = std::min(bareBaseline, rawRound(bare, ctx, rawRounds[r], bareInsert, bindBare));
    }
    EVP_CIPHER_CTX_free(ctx);
    const qint64 storedCount =
        chat::ChatSession::requireDb().select("SELECT COUNT(*) AS n FROM messages").front().value("n").toInteger();
    std::printf("\n%-70s %12s %12s\n", "ingest of 10,000 received texts (fastest of 3)", "texts/s", "seconds");
    std::printf("%-70s %12.0f %12.3f\n", "project: decrypt, store, status (InboundMessageRouter)", kTexts / project, project);
    std::printf("%-70s %12.0f %12.3f\n", "raw: AES-256-GCM decrypt + sqlite3 insert of the stored row, one txn",
                kTexts / baseline, baseline);
    std::printf("%-70s %12.0f %12.3f\n", "raw, bare row: the same with 11 columns only", kTexts / bareBaseline,
                bareBaseline);
    std::printf("%-70s %11.0f%% %12s\n", "project rate ÷ raw rate (goal ≥ 50 %)", 100.0 * baseline / project,
                baseline / project >= 0.5 ? "ok" : "UNDER");
    std::printf("%-70s %11.0f%%\n", "project rate ÷ bare-row raw rate", 100.0 * bareBaseline / project);
    std::printf("stored rows: %lld of %d; columns in the stored row: %zu\n", static_cast<long long>(storedCount),
                kTexts * kRounds, sameInsert.perText.size());
    sqlite3_finalize(bareInsert);
    sqlite3_finalize(sameInsert.statement);
    sqlite3_close(bare);
    sqlite3_close(same);
    return 0;
}
