// The live chat list over 1,000 chats: its first run and a re-run after a preview change.
#include "velm_chat/database/chat_database.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
constexpr int kChats = 1000;

// The folder and fake clock are declared before the database, so they exist when it opens and
// outlast it. One transaction covers all the inserts.
struct Fixture {
    Fixture() : db(std::make_shared<chat::ChatDatabase>(chat::AccountId(kOwner))) {
        db->transaction([&] {
            for (int i = 0; i < kChats; ++i) {
                auto c = chat::ChatsCompanion::insert(id('c', i), "direct", chat::idListJson({id('u', i)}), "{}", "[]", "{}");
                c.participantId = id('u', i);
                // Pins chats 0, 50, 100 and so on, 20 of the 1,000.
                c.isPinned = i % 50 == 0;
                c.lastMessageText = QStringLiteral("last words of chat %1").arg(i);
                // Mixed stored forms, as real files hold them.
                auto at = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, i % 2 == 0);
                c.lastMessageAt = at;
                db->createChat(c);
            }
        });
    }
    test::TempDir dirs;
    test::FakeClockScope clock;
    std::shared_ptr<chat::ChatDatabase> db;
};

// Built on first use and shared by both benchmarks, which call it before their timed loops, so
// filling the database is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Opens a new watch on every pass, so each one pays for a first run.
void BM_WatchAllChatsFirstRun(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto list = f.db->watchAllChats();
        benchmark::DoNotOptimize(list->value());
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_WatchAllChatsFirstRun)->Unit(benchmark::kMicrosecond);

// Keeps one watch open throughout. The change, the flush and the read are all timed.
void BM_WatchAllChatsAfterPreviewChange(benchmark::State& state) {
    auto& f = fixture();
    auto list = f.db->watchAllChats();
    int n = 0;
    for (auto _ : state) {
        // Cycles through the chats while the message number keeps growing: pass 1,000 returns to
        // chat 0 with message 1,000.
        f.db->updateChatLastMessage(id('c', n % kChats), id('m', n), QStringLiteral("new"), kOwner, core::DateTime::now());
        f.clock.clock.flush();
        benchmark::DoNotOptimize(list->value());
        ++n;
    }
}
BENCHMARK(BM_WatchAllChatsAfterPreviewChange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv); }
