// The conversation list over 1,000 chats: building its rows from the live chat list, and
// the cost of one frame while the list scrolls, each beside its baseline in the same run
// (the raw SQLite read of the chat list; a list of plain text rows over the same titles).
// Frames are drawn offscreen and read back, so both sides pay the same read-back.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/plain_list.h"
#include "bench/raw_sqlite.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStringListModel>

#include <cstdlib>
#include <memory>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
constexpr int kChats = 1000;
constexpr qreal kScrollStep = 216;  // three rows a frame


struct Fixture {
    Fixture() {
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        db.transaction([&] {
            for (int i = 0; i < kChats; ++i) {
                const QString peer = id('u', i);
                db.upsertUser(chat::UsersCompanion::insert(peer, QStringLiteral("user%1").arg(i),
                                                           QStringLiteral("Person %1").arg(i), "system"));
                auto c = chat::ChatsCompanion::insert(id('c', i), i % 10 == 0 ? "group" : "direct",
                                                      chat::idListJson({peer}), "{}", "[]", "{}");
                c.participantId = peer;
                c.name = QStringLiteral("Group %1").arg(i);
                c.isPinned = i % 50 == 0;
                c.unreadCount = i % 7;
                c.lastMessageSenderId = i % 3 == 0 ? kOwner : peer;
                c.lastMessageStatus = QStringLiteral("read");
                c.lastMessageText = QStringLiteral("last words of chat %1 @[%2]").arg(i).arg(peer);
                c.lastMessageAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, i % 2 == 0);
                db.createChat(c);
            }
        });
        dbPath = QDir(dirs.folders()->applicationSupport()).filePath(chat::chatDatabaseFileName(chat::AccountId(kOwner)));
    }
    ~Fixture() { test::runTask(chat::ChatSession::uninstall(), &clock.clock); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    QString dbPath;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What a 450 × 640 window reads of a fresh list before its first frame: every role of the
// rows it draws and the few it keeps ready below them.
constexpr int kDrawnRows = 12;
void readDrawnRows(const app::ConversationListModel& model) {
    const QList<int> roles = model.roleNames().keys();
    for (int row = 0; row < kDrawnRows && row < model.rowCount(); ++row)
        for (const int role : roles) benchmark::DoNotOptimize(model.data(model.index(row), role));
}

void BM_ConversationRowsBuild(benchmark::State& state) {
    auto& f = fixture();
    core::ProviderScope scope;
    app::Navigator navigator;
    app::ChatListScreenState screen(scope, navigator);
    f.clock.clock.advance(10);
    if (screen.model().rowCount() != kChats) std::abort();
    for (auto _ : state) {
        // A new list: the stream's query runs again and the drawn rows are worked out anew.
        screen.refreshChats();
        readDrawnRows(screen.model());
        benchmark::DoNotOptimize(screen.model().rows().size());
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ConversationRowsBuild)->Unit(benchmark::kMillisecond);

// The first build of a screen just opened, up to the rows its window draws: each of their
// users is asked for the first time, as at the program's start.
void BM_ConversationRowsFirstBuild(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        core::ProviderScope scope;
        app::Navigator navigator;
        app::ChatListScreenState screen(scope, navigator);
        f.clock.clock.advance(10);
        if (screen.model().rowCount() != kChats) std::abort();
        readDrawnRows(screen.model());
        benchmark::DoNotOptimize(screen.model().rows().size());
    }
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_ConversationRowsFirstBuild)->Unit(benchmark::kMillisecond);

void BM_RawChatListRead(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = bench::openRaw(f.dbPath);
    const QByteArray sql = chat::ChatDatabase::chatListSql().toUtf8();
    sqlite3_stmt* st = bench::prepareRaw(db, sql.constData());
    for (auto _ : state) {
        auto rows = bench::readRaw(st);
        sqlite3_reset(st);
        if (rows.size() != size_t(kChats)) std::abort();
        benchmark::DoNotOptimize(rows.data());
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kChats);
}
BENCHMARK(BM_RawChatListRead)->Unit(benchmark::kMillisecond);

// One scroll step and one drawn frame of a list in a 450 × 640 window.
void scrollFrames(benchmark::State& state, QQuickWindow& window, QQuickItem* list) {
    window.resize(450, 640);
    window.show();
    window.grabWindow();
    const qreal end = list->property("contentHeight").toReal() - 640;
    qreal y = 0;
    for (auto _ : state) {
        y = y + kScrollStep > end ? 0 : y + kScrollStep;
        list->setProperty("contentY", y);
        benchmark::DoNotOptimize(window.grabWindow());
    }
    state.counters["frames"] = double(state.iterations());
}

// Places a created view in a window and scrolls its list (the view itself, or its child of
// that object name).
void scrollView(benchmark::State& state, QQmlComponent& component, QObject* view, const QString& listName) {
    if (!view) {
        state.SkipWithError(component.errorString().toUtf8().constData());
        return;
    }
    QQuickWindow window;
    auto* item = qobject_cast<QQuickItem*>(view);
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(450, 640));
    QQuickItem* list = listName.isEmpty() ? item : item->findChild<QQuickItem*>(listName);
    scrollFrames(state, window, list);
}

void BM_ConversationListScrollFrame(benchmark::State& state) {
    fixture();
    core::ProviderScope scope;
    app::Navigator navigator;
    app::ChatListScreenState screen(scope, navigator);
    app::ThemeColors colors;
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + app::qmlResourceFolder() + "/conversations/ChatListScreen.qml"));
    std::unique_ptr<QObject> view(component.createWithInitialProperties(
        {{"screenState", QVariant::fromValue<QObject*>(&screen)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
    scrollView(state, component, view.get(), QStringLiteral("conversationList"));
}
BENCHMARK(BM_ConversationListScrollFrame)->Unit(benchmark::kMillisecond);

void BM_PlainTextListScrollFrame(benchmark::State& state) {
    QStringListModel model(bench::personTitles(kChats));
    QQmlEngine engine;
    QQmlComponent component(&engine);
    std::unique_ptr<QObject> view = bench::createPlainList(component, model);
    scrollView(state, component, view.get(), QString());
}
BENCHMARK(BM_PlainTextListScrollFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
