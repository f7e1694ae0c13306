// The conversation screen's jump to a message 3,000 rows above the newest of a 5,000-message
// chat (from a freshly opened screen: the time and the rows read to reach it), beside raw
// sqlite3 reading the same window in one query; and clearing a chat of 100,000 messages
// (the whole chat, and with links kept), beside one raw DELETE of the same rows.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>
#include <memory>
#include <utility>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kClearPeer = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kJumpChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QString kClearChat = QStringLiteral("c0000000-0000-4000-8000-000000000002");
constexpr int kJumpMessages = 5000;
// Counted from the newest message, so it has to stay below kJumpMessages for the target to exist.
constexpr int kJumpUp = 3000;
constexpr int kClearMessages = 100000;
constexpr int kClearRuns = 3;

// Starts at the newest message and has no offset, so its limit must cover the target and
// everything newer than it.
const char* const kRawWindow = "SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 ORDER BY "
                               "sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT ?";
const char* const kRawDelete = "DELETE FROM messages WHERE conversation_id = ?";

QCoro::Task<bool> answered() { co_return true; }
// Turns a task's result into a flag that a plain loop can poll while it pumps the clock and
// frames. The optional stays empty until the task ends, and it must outlive this coroutine, which
// writes through the pointer.
QCoro::Task<> storeAnswer(QCoro::Task<bool> task, std::optional<bool>* out) { *out = co_await std::move(task); }

// Serves both measurements over one database: a chat that is only jumped in, seeded once here, and
// a chat that main() fills and clears again for each run.
struct Fixture {
    Fixture() {
        app::FrameScheduler::install(&frames);
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        // One direct chat per peer: the cleared chat is another person's.
        for (const auto& [chatId, peer] : {std::pair{kJumpChat, kPeer}, std::pair{kClearChat, kClearPeer}}) {
            auto chat = chat::ChatsCompanion::insert(chatId, "direct", "[\"" + peer + "\"]", "{}", "[]", "{}");
            chat.participantId = peer;
            db.createChat(chat);
        }
        db.upsertUser(chat::UsersCompanion::insert(kPeer, "ben", "Ben", "system"));
        seed(kJumpChat, kJumpMessages, 0);
        // The tables exist by now, which preparing the two statements below requires.
        raw = bench::openRaw(chat::ChatSession::current()->file());
        window = bench::prepareRaw(raw, kRawWindow);
        erase = bench::prepareRaw(raw, kRawDelete);
        services.markConversationAsRead = [](QString) { return answered(); };
        config.contactName = QStringLiteral("Ben");
        config.chatId = kJumpChat;
        config.contactId = kPeer;
    }
    // Texts, every tenth with a web address, every fiftieth a sticker.
    void seed(const QString& chatId, int count, qint64 base) {
        // The base shifts only the ids, and the letter keeps the two chats' ids apart; texts,
        // sequences and times start over on each call. A second fill of a chat therefore needs
        // another base unless the first rows are gone.
        auto& db = chat::ChatSession::requireDb();
        db.transaction([&] {
            for (int i = 0; i < count; ++i) {
                // A multiple of 50 is also a multiple of ten, so stickers carry a web address as
                // well. Of 100,000 messages 10,000 have an address, and 2,000 of those are
                // stickers.
                const bool sticker = i % 50 == 0;
                auto m = chat::MessagesCompanion::insert(id(chatId == kJumpChat ? 'j' : 'k', base + i), chatId,
                                                         i % 3 ? kPeer : kOwner, sticker ? "sticker" : "text", "read",
                                                         "{}", "[]", "[]");
                m.content = i % 10 == 0 ? QStringLiteral("see https://school.example/page/%1").arg(i)
                                        : QStringLiteral("message number %1 with a little text").arg(i);
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 1000LL, true);
                db.insert(m);
            }
        });
    }
    void pump() {
        clock.clock.flush();
        frames.frameDrawn();
    }
    struct Jumped {
        double ms;
        int rowsLoaded;
    };
    // A fresh screen (its own scope), then the jump; only the jump is timed.
    Jumped jump() {
        // This local scope hides the fixture's member of the same name. A new one for each jump
        // means the window starts at its first page and not where the last jump left it.
        core::ProviderScope scope;
        auto screen = std::make_unique<app::ChatScreenState>(app::ChatScreenState::Host{scope, navigator, snacks, frames},
                                                             config, services);
        for (int i = 0; i < 50 && screen->rows().rowCount() < 50; ++i) pump();
        // Set before the jump and taken back before the screen is destroyed, so the two calls stay
        // paired.
        screen->listAttached(true);
        // The newest message has index 4999, so the target is 5000 - 1 - 3000 = 1999.
        const QString target = id('j', kJumpMessages - 1 - kJumpUp);
        std::optional<bool> reached;
        QElapsedTimer timer;
        timer.start();
        auto running = storeAnswer(screen->scrollToMessageAndWait(target), &reached);
        // Pumps until the answer arrives, since the jump may wait on the clock or on frames. The
        // limit of 10,000 turns ends the loop if no answer ever comes.
        for (int i = 0; i < 10000 && !reached; ++i) pump();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        // Finishes the wrapper coroutine while the optional it writes to is still in scope. Being
        // after the timer is read, it isn't part of the measured time.
        test::runTask(std::move(running));
        if (!reached || !*reached) std::abort();
        // Read while the screen is still open and its scope alive, so it shows the window as the
        // jump left it.
        const int loaded = int(scope.read(chat::paginatedMessagesProvider(kJumpChat))->state().messages->size());
        screen->listAttached(false);
        screen.reset();
        // Runs what closing the screen left behind while the scope still exists, so it doesn't
        // reach the next jump.
        pump();
        return {ms, loaded};
    }
    double rawJump() {
        const QByteArray chat = kJumpChat.toUtf8();
        QElapsedTimer timer;
        timer.start();
        sqlite3_bind_text(window, 1, chat.constData(), int(chat.size()), SQLITE_STATIC);
        // One more than the distance, to include the target itself: indexes 4999 down to 1999 are
        // 3,001 rows.
        sqlite3_bind_int(window, 2, kJumpUp + 1);
        const auto rows = bench::readRaw(window);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (int(rows.size()) != kJumpUp + 1) std::abort();
        return ms;
    }
    // Uses the fixture's long-lived scope, and fetches the service before the timer starts, so
    // creating it isn't counted. The number of messages removed comes back through the pointer.
    double clear(const chat::ClearFilter& filter, int* removed) {
        auto management = scope.read(chat::chatManagementServiceProvider);
        QElapsedTimer timer;
        timer.start();
        *removed = test::runTask(management->clearChatFiltered(kClearChat, filter), &clock.clock);
        return double(timer.nsecsElapsed()) / 1e6;
    }
    // Deletes whatever the chat holds at the time, so the figure means something only right after
    // a full seed. main() also calls it untimed, to empty the chat between fills.
    double rawClear() {
        const QByteArray chat = kClearChat.toUtf8();
        QElapsedTimer timer;
        timer.start();
        sqlite3_bind_text(erase, 1, chat.constData(), int(chat.size()), SQLITE_STATIC);
        bench::stepDone(erase);
        return double(timer.nsecsElapsed()) / 1e6;
    }
    test::TempDir dirs;
    test::FakeClockScope clock;
    app::FrameScheduler frames;
    app::Navigator navigator;
    app::SnackBarHost snacks;
    app::ChatScreenServices services;
    app::ChatScreenConfig config;
    core::ProviderScope scope;
    sqlite3* raw = nullptr;
    sqlite3_stmt* window = nullptr;
    sqlite3_stmt* erase = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Fixture f;

    // The fastest times start far above a realistic result, so the first run always replaces them.
    double best = 1e18;
    double rawBest = 1e18;
    int rows = 0;
    // The project's jump and the raw read take turns, so a slow spell of the machine is less
    // likely to fall on one side only. The fastest run of each is kept.
    for (int i = 0; i < 5; ++i) {
        const Fixture::Jumped j = f.jump();
        best = std::min(best, j.ms);
        rows = j.rowsLoaded;
        rawBest = std::min(rawBest, f.rawJump());
    }
    std::printf("%-70s %10s %10s %8s\n", "measure (fastest of the runs)", "project ms", "raw ms", "ratio");
    std::printf("%-70s %10.2f %10.2f %7.2fx\n", "jump 3,000 up in 5,000 from a fresh screen ÷ one raw read of 3,001",
                best, rawBest, best / rawBest);
    std::printf("rows read to reach it: %d loaded in the window (raw: %d)\n", rows, kJumpUp + 1);

    struct Case {
        const char* what;
        chat::ClearFilter filter;
    } cases[] = {{"clear 100,000 (full wipe) ÷ one raw DELETE of them", chat::ClearFilter::allExcept({})},
                 {"clear 100,000 keeping links ÷ one raw DELETE of all", chat::ClearFilter::allExcept({4})}};
    for (const Case& c : cases) {
        double p = 1e18;
        double b = 1e18;
        int removed = 0;
        for (int run = 0; run < kClearRuns; ++run) {
            // Each fill gets its own id range: run 2 uses 200,000 to 299,999 here and 10,200,000
            // to 10,299,999 for the raw delete. The second case reuses these ranges, which works
            // because each run ends with the chat emptied.
            f.seed(kClearChat, kClearMessages, qint64(run) * kClearMessages);
            p = std::min(p, f.clear(c.filter, &removed));
            f.rawClear();  // what the partial clear kept
            f.seed(kClearChat, kClearMessages, 10000000 + qint64(run) * kClearMessages);
            // Times the deletion of a fresh full set of 100,000, also in the case that keeps
            // links, so both cases are set against the same baseline.
            b = std::min(b, f.rawClear());
        }
        // The times are the fastest of the three runs, but the number removed is that of the last
        // one.
        std::printf("%-70s %10.2f %10.2f %7.2fx  (%d removed)\n", c.what, p, b, p / b, removed);
    }
    return 0;
}
