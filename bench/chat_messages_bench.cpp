// Typed inserts, paging and search in one chat of 100,000 messages.
#include "velm_chat/database/chat_database.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
constexpr int kMessages = 100000;

// The number n sets the id, text, sequence and time together, so a higher n is a newer message and
// must not be used twice. message(5) gets sequence 1700000000005.
chat::MessagesCompanion message(qint64 n) {
    auto m = chat::MessagesCompanion::insert(id('m', n), kChat, kOwner, "text", "sent", "{}", "[]", "[]");
    m.content = QStringLiteral("message number %1 with a little text").arg(n);
    m.sequenceNumber = 1700000000000 + n;
    m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + n, true);
    return m;
}

// One database per process, filled once; state.range(0) = 1 adds the conversation index.
struct Fixture {
    Fixture() : db(std::make_shared<chat::ChatDatabase>(chat::AccountId(kOwner))) {
        db->transaction([&] {
            for (int i = 0; i < kMessages; ++i) db->insert(message(i));
        });
    }
    // Works from either state, since both statements tolerate an index that is already there or
    // already gone. The database is shared, so each benchmark calls this before its loop instead
    // of relying on what the one before left behind.
    void indexed(bool on) {
        if (on) {
            db->execute("CREATE INDEX IF NOT EXISTS idx_messages_conversation_sequence ON messages(conversation_id, "
                        "sequence_number DESC, created_at DESC, is_deleted)");
        } else {
            db->execute("DROP INDEX IF EXISTS idx_messages_conversation_sequence");
        }
    }
    test::TempDir dirs;
    std::shared_ptr<chat::ChatDatabase> db;
    // Starts just past the seeded numbers 0 to 99,999 and is never set back, so inserts from
    // repeated runs don't collide. The chat therefore grows, and benchmarks that run after the
    // inserts see more than 100,000 messages.
    qint64 next = kMessages;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_InsertMessage(benchmark::State& state) {
    auto& f = fixture();
    f.indexed(state.range(0));
    for (auto _ : state) f.db->insert(message(f.next++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMessage)->Arg(0)->Arg(1)->ArgName("indexed");

// A page of 50 at a fixed offset (the chat screen loads more by offset).
void BM_PageMessages(benchmark::State& state) {
    auto& f = fixture();
    f.indexed(state.range(0));
    for (auto _ : state) {
        auto rows = f.db->getMessagesForChat(kChat, 50, int(state.range(1)));
        benchmark::DoNotOptimize(rows);
    }
    // Counting 50 items per page holds because even the deepest page, rows 10,000 to 10,049, lies
    // well inside the chat.
    state.SetItemsProcessed(state.iterations() * 50);
}
// Two index states times three offsets give six runs.
BENCHMARK(BM_PageMessages)->ArgsProduct({{0, 1}, {0, 1000, 10000}})->ArgNames({"indexed", "offset"});

// Text search over every conversation, and a starred filter inside the chat.
void BM_SearchMessages(benchmark::State& state) {
    auto& f = fixture();
    f.indexed(true);
    for (auto _ : state) {
        // Argument 0 searches the text with no chat given; 11 seeded messages contain it, 4242 and
        // 42420 to 42429. Argument 1 passes no text and filters one chat by star; message() sets
        // no star on what it seeds.
        auto rows = test::runTask(state.range(0) ? f.db->searchMessages(std::nullopt, {.chatId = kChat, .starredOnly = true})
                                                 : f.db->searchMessages(QStringLiteral("number 4242")));
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SearchMessages)->Arg(0)->Arg(1)->ArgName("starredOnly")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
