// The conversation screen opening a chat of 100,000 messages, beside raw sqlite3 on the
// same file: the time from the screen's creation to its first page of rows (the opening
// sequence, the merged window and the row model) against one raw page of 50, and the
// resident memory one open screen adds with its first page of bubbles made.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QFile>
#include <QGuiApplication>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
// Kept for the life of the process because rawWindow() binds these bytes without a copy.
const QByteArray kChatUtf8 = kChat.toUtf8();
constexpr int kMessages = 100000;
constexpr int kOpenScreens = 20;

// The rowid settles ties in sequence and time, which makes the page's order fully determined.
const char* const kRawPage = "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 ORDER BY "
                             "sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT ? OFFSET ?";

// Finishes without waiting for anything, so marking the chat as read adds no outside work to
// opening a screen.
QCoro::Task<bool> answered() { co_return true; }

// Holds the seeded chat, the raw connection to the same file and the objects that the opened
// screens share. Both sides of the comparison thus read the same rows.
struct Fixture {
    Fixture() {
        app::FrameScheduler::install(&frames);
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        auto chat = chat::ChatsCompanion::insert(kChat, "direct", "[\"" + kPeer + "\"]", "{}", "[]", "{}");
        chat.participantId = kPeer;
        db.createChat(chat);
        db.upsertUser(chat::UsersCompanion::insert(kPeer, "ben", "Ben", "system"));
        db.transaction([&] {
            for (int i = 0; i < kMessages; ++i) {
                // Every third message is the owner's and the other two are the peer's, so the page
                // mixes both sides of the conversation.
                auto m = chat::MessagesCompanion::insert(id('m', i), kChat, i % 3 ? kPeer : kOwner, "text", "read",
                                                         "{}", "[]", "[]");
                m.content = QStringLiteral("message number %1 with a little text").arg(i);
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 1000LL, true);
                db.insert(m);
            }
        });
        // Opened only after the transaction has ended: the statement can be prepared only once the
        // messages table exists, and the raw page must see the seeded rows.
        raw = bench::openRaw(chat::ChatSession::current()->file());
        page = bench::prepareRaw(raw, kRawPage);
        services.markConversationAsRead = [](QString) { return answered(); };
        config.contactName = QStringLiteral("Ben");
        config.chatId = kChat;
        config.contactId = kPeer;
    }
    // A screen with its first page of rows; each has a scope of its own, so nothing is
    // cached from the one before.
    struct Open {
        // Declared before the screen on purpose. Members are destroyed in reverse order, so the
        // screen goes before the scope it refers to.
        std::unique_ptr<core::ProviderScope> scope = std::make_unique<core::ProviderScope>();
        std::unique_ptr<app::ChatScreenState> screen;
    };
    Open open(bool drawBubbles) {
        Open o;
        o.screen = std::make_unique<app::ChatScreenState>(
            app::ChatScreenState::Host{*o.scope, navigator, snacks, frames}, config, services);
        // Each turn runs what waits on the fake clock and then reports a drawn frame, since
        // neither happens by itself here. The limit of 50 turns keeps a screen that never fills
        // from looping forever; the check below then stops the bench.
        for (int i = 0; i < 50 && o.screen->rows().rowCount() < 50; ++i) {
            clock.clock.flush();
            frames.frameDrawn();
        }
        if (o.screen->rows().rowCount() != 50) std::abort();
        if (drawBubbles)
            for (int row = 0; row < 50; ++row) benchmark::DoNotOptimize(o.screen->rows().bubbleAt(row));
        return o;
    }
    std::vector<bench::RawRow> rawWindow() {
        // SQLITE_STATIC spares a copy and is allowed because the global byte array outlives the
        // statement.
        sqlite3_bind_text(page, 1, kChatUtf8.constData(), int(kChatUtf8.size()), SQLITE_STATIC);
        sqlite3_bind_int(page, 2, 50);
        sqlite3_bind_int(page, 3, 0);
        return bench::readRaw(page);
    }
    test::TempDir dirs;
    test::FakeClockScope clock;
    app::FrameScheduler frames;
    app::Navigator navigator;
    app::SnackBarHost snacks;
    app::ChatScreenServices services;
    app::ChatScreenConfig config;
    sqlite3* raw = nullptr;
    sqlite3_stmt* page = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The timed step includes closing the screen and running what is left on the clock, so one opening
// doesn't hand its work to the next. The scope stays alive through the flush and goes at the end
// of the function.
void projectOpen() {
    auto opened = fixture().open(false);
    opened.screen.reset();
    fixture().clock.clock.flush();
}

void rawPage() { benchmark::DoNotOptimize(fixture().rawWindow()); }

// Adapts a plain function to the benchmark library's signature, so the same two steps serve both
// the registered benchmarks and printRatio().
void run(benchmark::State& state, void (*step)()) {
    for (auto _ : state) step();
}

// The second field of statm is the resident size in pages, so it is multiplied by the page size:
// 25,600 pages of 4,096 bytes are 100 MiB. Gives 0 if the file can't be opened or has too few
// fields.
double residentMiB() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the application object is made, because Qt picks its platform plugin
    // then. The bench needs no display this way.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Builds the fixture now, so that seeding 100,000 messages doesn't fall into the first timed
    // step.
    fixture();
    benchmark::RegisterBenchmark("Raw_Page", run, rawPage)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Project_OpenChatScreen", run, projectOpen)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\n%-64s %10s %10s %8s\n", "measure (fastest of 15 alternating slices)", "project µs", "raw µs", "ratio");
    bench::printRatio("open the screen to its first 50 rows ÷ one raw page of 50", projectOpen, rawPage, 5);

    // Memory: screens kept open together, each with its 50 bubbles made as the list draws them.
    projectOpen();
    // Taken after one screen has been opened and closed, so memory allocated once on first use is
    // already in the starting figure.
    const double before = residentMiB();
    // The screens must stay in this vector until the second reading. Their joint growth is divided
    // by their number: 40 MiB more for 20 screens prints as 2.00 MiB each.
    std::vector<Fixture::Open> open;
    for (int i = 0; i < kOpenScreens; ++i) open.push_back(fixture().open(true));
    const double after = residentMiB();
    std::printf("\nresident memory: %.1f MiB before, %.1f MiB with %d open screens: %.2f MiB per screen "
                "(first page of 50 bubbles made)\n",
                before, after, kOpenScreens, (after - before) / kOpenScreens);
    open.clear();
    fixture().clock.clock.flush();
    benchmark::Shutdown();
    return 0;
}
