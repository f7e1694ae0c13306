// The catch-up of 1,000 texts queued while the program was closed, beside its raw baseline
// in the same run. Project: the catch-up sync's passes (`CatchUpSync::syncMessages`, pages
// of 200 from a backend that answers at once) feeding the inbound router, with the chat
// list live, from the first pass's start to the last row stored. Raw: AES-256-GCM
// decryption of the same number of texts and a sqlite3 insert of the row the project
// stores, one transaction. While the passes run, a zero-delay timer measures how long the
// event loop (the one the list's screen draws on) is kept from running. Seven rounds, each
// on a fresh account; prints the rate ratio of each and their median.
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/inbound_message_router.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/message_status_store.h"
#include "velm_chat/services/sync/catch_up_sync.h"
#include "velm_chat/services/sync/sent_status_refresh.h"
#include "velm_chat/services/sync/sync_backend.h"
#include "velm_chat/services/sync/sync_hooks.h"
#include "tests/support/encryption_accounts.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/inbound_stack.h"
#include "bench/ingest_support.h"
#include "bench/raw_sqlite.h"

#include <QTimer>

// Under valgrind --tool=callgrind --instr-atstart=no only the rounds are counted, the
// project's passes and the raw round each dumped on their own.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace velm;

namespace {

// Under `perf stat -D -1 --control fd:N` (or `perf record`) with VELM_BENCH_PERF_FD=N and
// VELM_BENCH_PERF_SIDE=project or raw, only that side's rounds are counted.
void perfBracket(const char* side, bool on) {
    static const int fd = qEnvironmentVariableIsSet("VELM_BENCH_PERF_FD") ? qEnvironmentVariableIntValue("VELM_BENCH_PERF_FD") : -1;
    if (fd < 0 || qEnvironmentVariable("VELM_BENCH_PERF_SIDE") != QLatin1String(side)) return;
    const char* command = on ? "enable\n" : "disable\n";
    if (::write(fd, command, std::strlen(command)) < 0) std::perror("perf control");
}

constexpr int kQueued = 1000;
constexpr int kRounds = 7;
using bench::kChat;
using bench::kPeer;
using bench::kText;

// The queued rows in (created_at, id) order; a page is the rows after the cursor. The
// backend answers at once: each row's time and id are read once, not at every page.
class QueuedRows final : public chat::SyncBackend {
public:
    explicit QueuedRows(std::vector<QJsonObject> rows) : rows_(std::move(rows)) {
        for (const QJsonObject& row : rows_) {
            keys_.push_back({core::DateTime::tryParse(row.value("created_at").toString())->microsecondsSinceEpoch(),
                             row.value("id").toString()});
        }
    }
    QCoro::Task<QJsonArray> fetchPage(QString, chat::SyncCursor cursor, int limit) override {
        const auto bound = core::DateTime::tryParse(cursor.lowerBound);
        const qint64 boundUs = bound ? bound->microsecondsSinceEpoch() : 0;
        QJsonArray page;
        for (size_t i = 0; i < rows_.size() && page.size() < limit; ++i) {
            const auto& [at, id] = keys_[i];
            if (at < boundUs || (at == boundUs && cursor.idBound && id <= *cursor.idBound)) continue;
            page.append(rows_[i]);
        }
        co_return page;
    }
    QCoro::Task<QJsonArray> fetchMessagesByIds(QStringList) override { co_return QJsonArray(); }
    QCoro::Task<QJsonArray> fetchStatuses(QStringList) override { co_return QJsonArray(); }

private:
    std::vector<QJsonObject> rows_;
    std::vector<std::pair<qint64, QString>> keys_;
};

class NoMerge final : public chat::StoredRowMerge {
public:
    QCoro::Task<bool> mergeStoredMessage(QJsonObject, chat::Message) override { co_return false; }
};

struct Round {
    std::chrono::steady_clock::time_point end;
    double seconds = 0;
    double longestStallMs = 0;
    qint64 stored = 0;
    int passes = 0;
};

QCoro::Task<> passesUntilStored(chat::CatchUpSync& sync, Round& round) {
    // A pass reads on while its pages come back full; another starts when one ends early.
    while (round.passes < kQueued) {
        ++round.passes;
        auto pass = sync.syncMessages();
        co_await std::move(pass);
        round.stored = chat::ChatSession::requireDb()
                           .select("SELECT COUNT(*) AS n FROM messages")
                           .front()
                           .value("n")
                           .toInteger();
        if (round.stored >= kQueued) break;
    }
    // Taken here: the runner notices the end only when its slice of the event loop returns,
    // up to 50 ms later while the stall timer keeps the loop busy.
    round.end = std::chrono::steady_clock::now();
    perfBracket("project", false);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("project passes");
}

Round projectRound(int r) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    const QString owner = bench::id('o', r).replace(0, 1, QLatin1Char('1'));
    bench::InboundStack stack(owner, kPeer, kChat);
    auto& peer = stack.peer;

    const QJsonObject serverRow = bench::serverRowTemplate(kPeer, kChat);
    std::vector<chat::EncryptedData> texts;
    texts.reserve(kQueued);
    for (int i = 0; i < kQueued; ++i) texts.push_back(test::runTask(peer->service->encryptMessage(kText, kPeer, owner, kChat)));
    // Queued after the account's first sign-in, which is where its first pass starts: taken
    // once the texts are sealed, so a slow sealing (under valgrind, say) leaves no row before it.
    const qint64 firstMs = core::DateTime::nowUtc().millisecondsSinceEpoch() + 1000;
    std::vector<QJsonObject> rows;
    for (int i = 0; i < kQueued; ++i) {
        const auto& sealed = texts[size_t(i)];
        const QString created = core::DateTime::fromMillisecondsSinceEpoch(firstMs + i, true).toIso8601String();
        QJsonObject row = serverRow;
        row.insert("id", bench::id('m', i));
        row.insert("recipient_id", owner);
        row.insert("encrypted_content", sealed.encryptedContent);
        row.insert("encryption_metadata", QJsonObject{{"iv", sealed.iv}});
        row.insert("created_at", created);
        row.insert("updated_at", created);
        rows.push_back(row);
    }
    QueuedRows queued(std::move(rows));
    NoMerge merge;
    chat::SentStatusRefresh sentStatus(queued, stack.status);
    chat::CatchUpSync sync(queued, stack.router, merge, sentStatus, stack.signedIn);
    // The list is open while the rows arrive.
    auto list = chat::ChatSession::requireDb().watchAllChats();

    Round round;
    auto lastTick = std::chrono::steady_clock::now();
    QTimer ticks;
    ticks.setInterval(0);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        round.longestStallMs = std::max(round.longestStallMs, std::chrono::duration<double, std::milli>(now - lastTick).count());
        lastTick = now;
    });
    ticks.start();
    const auto start = std::chrono::steady_clock::now();
    lastTick = start;
    CALLGRIND_START_INSTRUMENTATION;
    perfBracket("project", true);
    test::runTask(passesUntilStored(sync, round));
    round.seconds = std::chrono::duration<double>(round.end - start).count();
    ticks.stop();
    if (list->value().empty()) std::abort();
    return round;
}

double rawRound(int r) {
    test::TempDir dirs;
    const QString owner = bench::id('p', r).replace(0, 1, QLatin1Char('2'));
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    const std::vector<bench::RawText> texts = bench::rawTexts(key, kText, kQueued, 0);
    // The stored row's shape: the project's own first stored row of an earlier round is not
    // at hand here, so the insert writes the columns a received text sets, each row with its
    // own time as the project's rows have.
    sqlite3* db = bench::openEmptyRaw(dirs.folders()->applicationSupport(), owner);
    sqlite3_stmt* insert = bench::prepareRaw(
        db, "INSERT INTO messages (id, conversation_id, sender_id, type, content, encrypted_content, iv, status, "
            "reactions, mentions, link_previews, sequence_number, created_at, updated_at, server_timestamp, is_encrypted) "
            "VALUES (?, ?, ?, 'text', ?, ?, ?, 'delivered', '{}', '[]', '[]', ?, ?, ?, ?, 1)");
    const QByteArray chatUtf8 = kChat.toUtf8();
    const QByteArray peerUtf8 = kPeer.toUtf8();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
    CALLGRIND_START_INSTRUMENTATION;
    perfBracket("raw", true);
    const double took = bench::rawRound(db, ctx, texts, insert, [&](const bench::RawText& t, const QByteArray& text, qint64 seq) {
        sqlite3_bind_text(insert, 1, t.id.constData(), int(t.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, chatUtf8.constData(), int(chatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, peerUtf8.constData(), int(peerUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, text.constData(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, t.ciphertext.constData(), int(t.ciphertext.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, t.nonceBase64.constData(), int(t.nonceBase64.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 7, seq);
        sqlite3_bind_text(insert, 8, t.createdAt.constData(), int(t.createdAt.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 9, t.createdAt.constData(), int(t.createdAt.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 10, t.serverTime.constData(), int(t.serverTime.size()), SQLITE_STATIC);
    });
    perfBracket("raw", false);
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("raw round");
    EVP_CIPHER_CTX_free(ctx);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::printf("\n%-6s %12s %12s %10s %14s %8s %8s\n", "round", "project s", "raw s", "ratio", "longest stall", "passes",
                "stored");
    std::vector<double> ratios;
    for (int r = 0; r < kRounds; ++r) {
        const Round project = projectRound(r);
        const double raw = rawRound(r);
        const double ratio = raw / project.seconds;
        ratios.push_back(ratio);
        std::printf("%-6d %12.3f %12.3f %9.0f%% %11.1f ms %8d %8lld\n", r + 1, project.seconds, raw, 100 * ratio,
                    project.longestStallMs, project.passes, static_cast<long long>(project.stored));
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("catch-up of %d queued texts, project rate ÷ raw decrypt + insert rate, median of %d: %.0f%% (goal ≥ 50 %%, %s)\n",
                kQueued, kRounds, 100 * median, median >= 0.5 ? "ok" : "UNDER");
    return 0;
}
