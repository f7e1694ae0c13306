// Opening the media tab of a details page on a chat of 600 pictures (with their files),
// beside raw sqlite3 reading the same rows from the same file: the time from the tabs'
// creation to the first drawn frame of the grid (the four reads, the availability rule, the
// QML view in a page's scroll of 450 x 800, its visible cells with their file checks), and
// the resident memory that frame adds. The raw side runs the four queries the tabs run and
// reads every column.
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include "bench/bench_support.h"
#include "bench/raw_sqlite.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <memory>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
const QString kPeer = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kChat = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QByteArray kChatUtf8 = kChat.toUtf8();
constexpr int kMedia = 600;

// The tabs' own statement, through the same index.
const char* const kRawMedia = "SELECT * FROM messages WHERE conversation_id = ? AND type = ? AND is_deleted = 0 "
                              "AND type IN ('image', 'video', 'document') "
                              "ORDER BY JULIANDAY(created_at) DESC, rowid DESC LIMIT 500";
const char* const kRawTexts = "SELECT * FROM messages WHERE conversation_id = ? AND type = 'text' AND is_deleted = 0 "
                              "AND content IS NOT NULL AND content != '' ORDER BY JULIANDAY(created_at) DESC";

QByteArray jpeg() {
    QImage image(1600, 1200, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

struct Fixture {
    Fixture() {
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        test::runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        auto& db = chat::ChatSession::requireDb();
        auto chat = chat::ChatsCompanion::insert(kChat, "direct", "[\"" + kPeer + "\"]", "{}", "[]", "{}");
        chat.participantId = kPeer;
        db.createChat(chat);
        const QByteArray picture = jpeg();
        db.transaction([&] {
            for (int i = 0; i < kMedia; ++i) {
                auto m = chat::MessagesCompanion::insert(id('m', i), kChat, i % 3 ? kPeer : kOwner, "image", "read",
                                                         "{}", "[]", "[]");
                const QString stored = QStringLiteral("image_messages/%1.jpg").arg(i);
                m.mediaPath = stored;
                m.downloadStatus = QStringLiteral("completed");
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 1000LL, true);
                db.insert(m);
                const QString path = chat::MediaPathResolver::resolve(stored);
                QDir().mkpath(QFileInfo(path).absolutePath());
                QFile f(path);
                f.open(QIODevice::WriteOnly);
                f.write(picture);
            }
        });
        dbPath = QDir(dirs.folders()->applicationSupport()).filePath(chat::chatDatabaseFileName(chat::AccountId(kOwner)));
        engine = std::make_unique<QQmlEngine>();
        // The tabs in a page's scroll, as the details pages hold them.
        component = std::make_unique<QQmlComponent>(engine.get());
        component->setData(R"(import QtQuick
Flickable {
    id: scroll
    required property QtObject tabs
    property QtObject colors: null
    width: 450
    height: 800
    clip: true
    contentHeight: tabsView.implicitHeight
    ProfileMediaTabsView { id: tabsView; width: scroll.width; tabs: scroll.tabs; colors: scroll.colors; scroller: scroll }
})",
                           QUrl(QStringLiteral("qrc") + app::qmlResourceFolder() + "/components/ProfileMediaBenchPage.qml"));
        window.resize(450, 800);
        window.show();
    }
    ~Fixture() { test::runTask(chat::ChatSession::uninstall(), &clock.clock); }

    // The tabs made, read and drawn once; answers how many pictures the grid shows.
    int openAndDraw() {
        app::ProfileMediaServices services;
        services.loadMedia = app::profile_media::readMedia;
        app::ProfileMediaTabs tabs({}, kChat, std::move(services));
        tabs.loadAllMedia();
        // The lists come from a worker.
        test::waitUntil([&tabs] { return !tabs.lists().images.empty(); });
        std::unique_ptr<QObject> view(component->createWithInitialProperties(
            {{"tabs", QVariant::fromValue<QObject*>(&tabs)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        auto* item = qobject_cast<QQuickItem*>(view.get());
        if (!item) {
            std::fprintf(stderr, "%s\n", qPrintable(component->errorString()));
            std::abort();
        }
        item->setParentItem(window.contentItem());
        benchmark::DoNotOptimize(window.grabWindow());
        return tabs.itemCount(0);
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    QString dbPath;
    app::ThemeColors colors;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQmlComponent> component;
    QQuickWindow window;
};

// Made on first use and ended by main while the application still lives: its window and
// engine cannot outlive the QGuiApplication.
std::unique_ptr<Fixture>& fixtureSlot() {
    static std::unique_ptr<Fixture> f;
    return f;
}
Fixture& fixture() {
    if (!fixtureSlot()) fixtureSlot() = std::make_unique<Fixture>();
    return *fixtureSlot();
}

struct Raw {
    explicit Raw(const QString& path) : db(bench::openRaw(path)) {
        media = bench::prepareRaw(db, kRawMedia);
        texts = bench::prepareRaw(db, kRawTexts);
    }
    ~Raw() {
        sqlite3_finalize(media);
        sqlite3_finalize(texts);
        sqlite3_close(db);
    }
    size_t read() {
        size_t n = 0;
        for (const char* type : {"image", "video", "document"}) {
            sqlite3_bind_text(media, 1, kChatUtf8.constData(), -1, SQLITE_STATIC);
            sqlite3_bind_text(media, 2, type, -1, SQLITE_STATIC);
            n += bench::readRaw(media).size();
            sqlite3_reset(media);
        }
        sqlite3_bind_text(texts, 1, kChatUtf8.constData(), -1, SQLITE_STATIC);
        n += bench::readRaw(texts).size();
        sqlite3_reset(texts);
        return n;
    }
    sqlite3* db;
    sqlite3_stmt* media;
    sqlite3_stmt* texts;
};

void BM_MediaTabFirstFrame(benchmark::State& state) {
    auto& f = fixture();
    bench::resetPeakRss();
    const double before = bench::peakRssMb();
    int shown = 0;
    for (auto _ : state) shown = f.openAndDraw();
    if (shown != 500) state.SkipWithError("the grid should show the newest 500");
    state.counters["peak_rss_added_MB"] = bench::peakRssMb() - before;
    state.counters["pictures"] = shown;
}
BENCHMARK(BM_MediaTabFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RawMediaTabRead(benchmark::State& state) {
    auto& f = fixture();
    Raw raw(f.dbPath);
    bench::resetPeakRss();
    const double before = bench::peakRssMb();
    size_t rows = 0;
    for (auto _ : state) benchmark::DoNotOptimize(rows = raw.read());
    if (rows != 500) state.SkipWithError("the raw read should give 500 rows");
    state.counters["peak_rss_added_MB"] = bench::peakRssMb() - before;
}
BENCHMARK(BM_RawMediaTabRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    {
        auto& f = fixture();
        Raw raw(f.dbPath);
        std::printf("\n%-64s %10s %10s %8s\n", "side by side (µs)", "velm", "raw", "ratio");
        bench::printRatio("media tab of 600 pictures: first frame vs raw read of its rows", [&] { f.openAndDraw(); },
                          [&] { raw.read(); }, 1, 5);
    }
    std::fflush(stdout);
    fixtureSlot().reset();
    benchmark::Shutdown();
    return 0;
}
