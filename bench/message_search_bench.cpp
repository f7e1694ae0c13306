// The store's text search over 100,000 messages of one chat, from the call to its rows (the
// scan on its worker's own read-only connection, the rows read into messages), beside raw
// sqlite3 running the plain LIKE query in one call: SQLite's own LIKE, which folds ASCII
// letters only and takes "%" and "_" typed as wildcards. A Latin and a Cyrillic text.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"
#include "bench/search_chat.h"

using namespace velm;

namespace {

using bench::kOwner;
const QString& kChat = bench::kSearchChat;
constexpr int kMessages = 100000;
const char* const kTexts[] = {"number 4242", "номер 4240"};

struct Fixture {
    Fixture() {
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        // One in ten in Cyrillic, so that both kinds of text are scanned.
        bench::fillSearchChat(kMessages, [](int i) {
            return i % 10 ? QStringLiteral("message number %1 with a little text").arg(i)
                          : QStringLiteral("Ответ номер %1, немного текста").arg(i);
        });
        raw = bench::openRaw(chat::ChatSession::current()->file());
        search = bench::prepareRaw(raw, bench::kRawChatSearch);
    }
    ~Fixture() {
        sqlite3_finalize(search);
        sqlite3_close(raw);
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    sqlite3* raw = nullptr;
    sqlite3_stmt* search = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StoreTextSearch(benchmark::State& state) {
    auto& f = fixture();
    const QString text = QString::fromUtf8(kTexts[state.range(0)]);
    chat::MessageSearch filters;
    filters.chatId = kChat;
    size_t hits = 0;
    for (auto _ : state) {
        hits = test::runTask(chat::ChatSession::requireDb().searchMessages(text, filters), &f.clock.clock).size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = double(hits);
}
BENCHMARK(BM_StoreTextSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RawTextSearch(benchmark::State& state) {
    auto& f = fixture();
    const QByteArray pattern = "%" + QByteArray(kTexts[state.range(0)]) + "%";
    const QByteArray chat = kChat.toUtf8();
    size_t hits = 0;
    for (auto _ : state) {
        sqlite3_bind_text(f.search, 1, pattern.constData(), int(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_text(f.search, 2, pattern.constData(), int(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_text(f.search, 3, chat.constData(), int(chat.size()), SQLITE_STATIC);
        hits = bench::readRaw(f.search).size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = double(hits);
}
BENCHMARK(BM_RawTextSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
