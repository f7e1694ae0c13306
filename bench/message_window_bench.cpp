// The chat screen's message window in a chat of 100,000 messages, beside raw sqlite3 on
// the same file: opening the list (first page, live window and read-ahead) against one raw
// page of 50, and a live update (a status change merged into the list) against a raw
// UPDATE and a raw re-read of the 50-row window. Prints project ÷ raw at the end.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <cstdio>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QByteArray kChatUtf8 = kChat.toUtf8();
constexpr int kMessages = 100000;

const char* const kRawPage = "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 ORDER BY "
                             "sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT ? OFFSET ?";
const char* const kRawStatus = "UPDATE messages SET status = ?, updated_at = ? WHERE id = ?";

// The account's session with one chat of 100,000 messages, and the same file opened raw.
struct Fixture {
    Fixture() {
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        db.transaction([&] {
            for (int i = 0; i < kMessages; ++i) {
                auto m = chat::MessagesCompanion::insert(id('m', i), kChat, kOwner, "text", "sent", "{}", "[]", "[]");
                m.content = QStringLiteral("message number %1 with a little text").arg(i);
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i, true);
                db.insert(m);
            }
        });
        raw = bench::openRaw(chat::ChatSession::current()->file());
        page = bench::prepareRaw(raw, kRawPage);
        status = bench::prepareRaw(raw, kRawStatus);
        newestId = id('m', kMessages - 1).toUtf8();
    }
    std::vector<bench::RawRow> rawWindow() {
        sqlite3_bind_text(page, 1, kChatUtf8.constData(), int(kChatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_int(page, 2, 50);
        sqlite3_bind_int(page, 3, 0);
        return bench::readRaw(page);
    }
    test::TempDir dirs;
    test::FakeClockScope clock;
    sqlite3* raw = nullptr;
    sqlite3_stmt* page = nullptr;
    sqlite3_stmt* status = nullptr;
    QByteArray newestId;
    int flips = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ---- the steps, one iteration each ----

void projectOpen() {
    auto& f = fixture();
    auto list = std::make_shared<chat::PaginatedMessagesNotifier>(kChat, chat::ChatSession::current());
    f.clock.clock.flush();  // the first page, the live window, the read-ahead
    if (list->state().messages->size() != 50) std::abort();
}

void rawPage() { benchmark::DoNotOptimize(fixture().rawWindow()); }

const char* nextStatus(Fixture& f) { return (f.flips++ % 2) ? "delivered" : "read"; }

// The list stays open across iterations: each write reaches it through its live window.
std::shared_ptr<chat::PaginatedMessagesNotifier>& openList() {
    static auto list = [] {
        auto l = std::make_shared<chat::PaginatedMessagesNotifier>(kChat, chat::ChatSession::current());
        fixture().clock.clock.advance(chat::PaginatedMessagesNotifier::kCoalesceMs);
        return l;
    }();
    return list;
}

void projectLiveUpdate() {
    auto& f = fixture();
    auto& list = openList();
    const QString status = QString::fromLatin1(nextStatus(f));
    chat::ChatSession::requireDb().updateMessageStatus(id('m', kMessages - 1), status);
    f.clock.clock.advance(chat::PaginatedMessagesNotifier::kCoalesceMs);  // re-run, then the merge
    if (list->state().messages->front().status != status) std::abort();
}

void rawLiveUpdate() {
    auto& f = fixture();
    const QByteArray status(nextStatus(f));
    const QByteArray now = core::DateTime::now().toIso8601String().toUtf8();
    sqlite3_bind_text(f.status, 1, status.constData(), int(status.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(f.status, 2, now.constData(), int(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(f.status, 3, f.newestId.constData(), int(f.newestId.size()), SQLITE_STATIC);
    bench::stepDone(f.status);
    benchmark::DoNotOptimize(f.rawWindow());
}

void run(benchmark::State& state, void (*step)()) {
    for (auto _ : state) step();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RegisterBenchmark("Raw_Page", run, rawPage)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Project_OpenList", run, projectOpen)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Raw_LiveUpdate", run, rawLiveUpdate)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Project_LiveUpdate", run, projectLiveUpdate)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-64s %10s %10s %8s\n", "measure (fastest of 15 alternating slices)", "project µs", "raw µs", "ratio");
    bench::printRatio("open the list (page + live window + read-ahead) ÷ one raw page", projectOpen, rawPage, 50);
    bench::printRatio("one page alone: the first page's read ÷ raw page", [] {
        benchmark::DoNotOptimize(chat::ChatSession::requireDb().getMessagesForChat(kChat, 50));
    }, rawPage, 50);
    bench::printRatio("live status update merged ÷ raw UPDATE + window re-read", projectLiveUpdate, rawLiveUpdate, 50);
    openList().reset();
    benchmark::Shutdown();
    return 0;
}
