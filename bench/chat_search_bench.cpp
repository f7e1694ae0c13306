// One keystroke of the conversation's search over a chat of 100,000 messages: the screen's
// search from the changed text to its hits shown (debounce fired, the query on its worker,
// the hits sorted into rows, and the bubbles of one screenful built as the list asks for
// them), beside raw sqlite3 running the same query in one call; and how long of it the UI
// thread is busy, against a frame of 16.7 ms.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "core/async.h"
#include "velm_rodavuz/screens/chat/chat_message_rows.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"
#include "bench/search_chat.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace velm;

namespace {

using bench::kOwner;
const QString& kChat = bench::kSearchChat;
constexpr int kMessages = 100000;
constexpr int kRuns = 7;
// The rows a tall window's list draws at once.
constexpr int kScreenful = 20;

struct Fixture {
    Fixture() {
        app::FrameScheduler::install(&frames);
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        bench::fillSearchChat(kMessages, [](int i) { return QStringLiteral("message number %1 with a little text").arg(i); });
        raw = bench::openRaw(chat::ChatSession::current()->file());
        search = bench::prepareRaw(raw, bench::kRawChatSearch);
        app::InChatSearch::Context c;
        c.chatId = [] { return std::optional<QString>(kChat); };
        c.ownId = [] { return std::optional<QString>(kOwner); };
        c.isGroup = [] { return false; };
        c.contactName = QStringLiteral("Ben");
        c.frames = &frames;
        // The screen's own search, counted: a keystroke is over once its search has answered.
        app::InChatSearchServices services = app::withDefaultSearch({});
        services.search = [this, search = services.search](std::optional<QString> query, chat::MessageSearch filters) {
            return counted(search(std::move(query), std::move(filters)));
        };
        model = std::make_unique<app::InChatSearch>(std::move(c), std::move(services));
        model->enter();
    }
    ~Fixture() {
        sqlite3_finalize(search);
        sqlite3_close(raw);
    }
    struct Keystroke {
        double ms;
        double uiMs;
        int hits;
    };
    // A failed search shows nothing new (the screen keeps its hits): the bench stops with
    // its reason rather than wait for hits that never come.
    QCoro::Task<std::vector<chat::Message>> counted(QCoro::Task<std::vector<chat::Message>> search) {
        std::vector<chat::Message> rows;
        try {
            rows = co_await std::move(search);
        } catch (...) {
            std::fprintf(stderr, "the search failed: %s\n", qPrintable(core::currentExceptionText()));
            std::exit(2);
        }
        ++answered;
        co_return rows;
    }
    // The text becomes `text`; timed until its hits are on the model. The UI thread's share is
    // its own CPU time over the keystroke: it sleeps while the worker runs the query.
    Keystroke keystroke(const QString& text) {
        model->setQuery(QString());
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = threadCpuMs();
        model->setQuery(text);
        const int before = answered;
        clock.clock.advance(app::InChatSearch::kDebounceMs);
        // Without a time limit the loop sleeps until an event comes (with one it spins). The
        // hits are on the model in the same turn as the search's answer.
        while (answered == before) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        app::ChatMessageRows& rows = model->results();
        for (int i = 0; i < std::min(kScreenful, rows.rowCount()); ++i) rows.bubbleAt(i);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        return {ms, threadCpuMs() - cpuBefore, int(model->rows().size())};
    }
    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    double rawRun(const QString& text, int* hits) {
        const QByteArray pattern = ("%" + text + "%").toUtf8();
        const QByteArray chat = kChat.toUtf8();
        QElapsedTimer timer;
        timer.start();
        sqlite3_bind_text(search, 1, pattern.constData(), int(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_text(search, 2, pattern.constData(), int(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_text(search, 3, chat.constData(), int(chat.size()), SQLITE_STATIC);
        const auto rows = bench::readRaw(search);
        *hits = int(rows.size());
        return double(timer.nsecsElapsed()) / 1e6;
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    app::FrameScheduler frames;
    sqlite3* raw = nullptr;
    sqlite3_stmt* search = nullptr;
    std::unique_ptr<app::InChatSearch> model;
    int answered = 0;
};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Fixture f;
    std::printf("%-58s %10s %10s %8s %12s %6s\n", "one keystroke over 100,000 (fastest of the runs)", "project ms",
                "raw ms", "ratio", "UI thread ms", "hits");
    for (const char* text : {"number 4242", "little"}) {
        double best = 1e18;
        double ui = 1e18;
        double rawBest = 1e18;
        int hits = 0;
        int rawHits = 0;
        for (int i = 0; i < kRuns; ++i) {
            const Fixture::Keystroke k = f.keystroke(QString::fromLatin1(text));
            best = std::min(best, k.ms);
            ui = std::min(ui, k.uiMs);
            hits = k.hits;
            rawBest = std::min(rawBest, f.rawRun(QString::fromLatin1(text), &rawHits));
        }
        if (hits != rawHits) std::abort();
        const QString what = QStringLiteral("\"%1\" to its hits shown ÷ the raw query").arg(QString::fromLatin1(text));
        std::printf("%-58s %10.2f %10.2f %7.2fx %12.2f %6d\n", what.toUtf8().constData(), best, rawBest,
                    best / rawBest, ui, hits);
    }
    return 0;
}
