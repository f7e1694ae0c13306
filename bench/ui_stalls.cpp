// The program's own screens over a large account, driven as a user drives them, under the
// stall monitor: a group of 100,000 messages (a fifth of them pictures), 5,000 media items
// in another group and 10,000 chats. Per action it prints the longest time the UI thread
// was held (the stall monitor's figure, 0 when none reached its threshold) and the time to
// the action's result. Runs offscreen (or under Xvfb with QT_QPA_PLATFORM=xcb). VELM_BENCH_MARKS=1
// prints each action's start and end in monotonic seconds (to cut a profile to it), the UI
// thread's CPU time it took and each of its stalls.
#include "core/activity.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/chat_screen_section.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/image_editor_screen.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/reply_thread_sheet.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/search_sender_picker.h"
#include "velm_rodavuz/screens/contact_info/profile_media.h"
#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/services/stall_monitor.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/window_event_activity.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include "bench/bench_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

using namespace velm;

namespace {

using bench::id;
using bench::kOwner;
constexpr int kMessages = 100000;
constexpr qint64 kFirstSequence = 1700000000000;
constexpr qint64 kNewestSequence = kFirstSequence + kMessages - 1;
constexpr int kGalleryItems = 5000;
constexpr int kChats = 10000;
const QString kBig = QStringLiteral("c0000000-0000-4000-8000-000000000001");
const QString kMediaGroup = QStringLiteral("c0000000-0000-4000-8000-000000000002");
const QStringList kMembers{QStringLiteral("22222222-2222-4222-8222-222222222222"),
                           QStringLiteral("33333333-3333-4333-8333-333333333333"),
                           QStringLiteral("44444444-4444-4444-8444-444444444444")};

QString chatId(int n) { return id('c', 100 + n); }

QCoro::Task<bool> answered() { co_return true; }

// One picture file the media rows share; a 24-megapixel one for the editor.
QString writePicture(const QString& path, QSize size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor("#4A90D9"));
    for (int y = 0; y < size.height(); y += 40) image.setPixelColor(y % size.width(), y, Qt::white);
    image.save(path, "JPG", 85);
    return path;
}

// The test window, its frames and input named as the program's window names them.
class NamedEventsWindow : public QQuickWindow {
protected:
    bool event(QEvent* event) override {
        if (const QString activity = app::windowEventActivity(*event); !activity.isEmpty()) {
            const core::ActivityScope named(activity);
            return QQuickWindow::event(event);
        }
        return QQuickWindow::event(event);
    }
};

// The application, the events to Qt's own objects named as the program's names them.
class NamedEventsApplication : public QGuiApplication {
public:
    using QGuiApplication::QGuiApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (receiver && event)
            if (const QString activity = app::qtObjectEventActivity(*receiver, *event); !activity.isEmpty()) {
                const core::ActivityScope named(activity);
                return QGuiApplication::notify(receiver, event);
            }
        return QGuiApplication::notify(receiver, event);
    }
};

struct Row {
    const char* action;
    qint64 stallMs;
    qint64 resultMs;
    QString note;
    QString heldBy;  // what ran in the longest stall
};

struct Bench {
    Bench() {
        // As the program's QQuickView does: delegates made ahead of the view are made in
        // slices between frames.
        engine.setIncubationController(window.incubationController());
        app::FrameScheduler::install(&frames);
        test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host), &clock.clock);
        test::runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        seed();
        services.markConversationAsRead = [](QString) { return answered(); };
    }
    ~Bench() {
        app::FrameScheduler::install(nullptr);
        // The reading position's coalesced write lands before the folder goes.
        clock.clock.advance(1000);
        test::runTask(chat::ChatSession::uninstall(), &clock.clock);
    }

    // One direct chat per peer: the first three are the members', the others their own people's.
    static QString peerOf(int n) { return n < 3 ? kMembers[n] : id('p', n); }

    void seed() {
        auto& db = chat::ChatSession::requireDb();
        for (const QString& member : kMembers)
            db.upsertUser(chat::UsersCompanion::insert(member, "member" + member.left(2), "Member " + member.left(2), "system"));
        const QString members = chat::idListJson(QStringList{kOwner} + kMembers);
        auto big = chat::ChatsCompanion::insert(kBig, "group", members, "{}", "[]", "{}");
        big.name = QStringLiteral("Big group");
        db.createChat(big);
        auto media = chat::ChatsCompanion::insert(kMediaGroup, "group", members, "{}", "[]", "{}");
        media.name = QStringLiteral("Media group");
        db.createChat(media);
        picture = writePicture(chat::MediaPathResolver::resolve(QStringLiteral("image_messages/shared.jpg")), {800, 600});
        db.transaction([&] {
            for (int n = 0; n < kChats; ++n) {
                const QString peer = peerOf(n);
                if (n >= 3) db.upsertUser(chat::UsersCompanion::insert(peer, QStringLiteral("peer%1").arg(n),
                                                                      QStringLiteral("Peer %1").arg(n), "system"));
                auto c = chat::ChatsCompanion::insert(chatId(n), "direct", "[\"" + peer + "\"]", "{}", "[]", "{}");
                c.participantId = peer;
                db.createChat(c);
            }
            for (int i = 0; i < kMessages; ++i) {
                const bool image = i % 5 == 1;
                auto m = chat::MessagesCompanion::insert(id('m', i), kBig, i % 4 ? kMembers[i % 3] : kOwner,
                                                         image ? "image" : "text", "read", "{}", "[]", "[]");
                if (image) {
                    m.mediaPath = QStringLiteral("image_messages/shared.jpg");
                    m.downloadStatus = QStringLiteral("completed");
                } else {
                    m.content = i % 7 ? QStringLiteral("message %1 about the trip").arg(i)
                                      : QStringLiteral("see www.example.org/plan/%1 for message %1 ").arg(i).repeated(3);
                }
                // Every fiftieth answers the one just before it: reply threads to open.
                if (i % 50 == 3) m.replyToMessageId = id('m', i - 1);
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, true);
                db.insert(m);
            }
            for (int i = 0; i < kGalleryItems; ++i) {
                auto m = chat::MessagesCompanion::insert(id('g', i), kMediaGroup, kMembers[i % 3], "image", "read", "{}",
                                                         "[]", "[]");
                m.mediaPath = QStringLiteral("image_messages/shared.jpg");
                m.downloadStatus = QStringLiteral("completed");
                m.sequenceNumber = 1700000000000 + i;
                m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, true);
                db.insert(m);
            }
            for (int n = 0; n < 10; ++n)
                for (int i = 0; i < 60; ++i) {
                    auto m = chat::MessagesCompanion::insert(id('d', n * 100 + i), chatId(n), i % 2 ? kOwner : peerOf(n),
                                                             "text", "read", "{}", "[]", "[]");
                    m.content = QStringLiteral("a line in chat %1").arg(n);
                    m.sequenceNumber = 1700000000000 + i;
                    m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000 + i * 60000LL, true);
                    db.insert(m);
                }
        });
    }

    // A frame: the window drawn, the fake clock's due timers run, the frame told.
    void frame() {
        {
            const core::ActivityScope activity(QLatin1String(app::kFrameActivity));
            QElapsedTimer g;
            g.start();
            window.grabWindow();
            const qint64 ns = g.nsecsElapsed();
            grabNs += ns;
            grabMaxNs = std::max(grabMaxNs, ns);
            ++grabs;
        }
        clock.clock.advance(16);
        frames.frameDrawn();
        QCoreApplication::processEvents();
        // Outside any event loop the bench's own calls (a scroll, a closed screen) leave
        // deleteLater()'s undone: the program's loop deletes them on its next turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Frames until done answers true, giving up after maxFrames and 30 s both (a worker's
    // read goes on however fast the frames are); answers the wall time taken. Done is asked
    // once a frame and never again once it said yes: the actions' checks start the next
    // step when they are asked.
    qint64 until(const std::function<bool()>& done, int maxFrames = 1500) {
        QElapsedTimer t;
        t.start();
        for (int i = 0;; ++i) {
            if (done()) return t.elapsed();
            if (i >= maxFrames && t.elapsed() >= 30000) return -1;
            frame();
        }
    }

    struct Open {
        std::unique_ptr<core::ProviderScope> scope = std::make_unique<core::ProviderScope>();
        std::unique_ptr<app::ChatScreenState> state;
        QObject* split = nullptr;
        // The view goes before the state it draws: the split view closes it, as closing
        // the selection does.
        void close() {
            const core::ActivityScope activity(QStringLiteral("route closed chat"));
            if (split && state) QMetaObject::invokeMethod(split, "close", Q_ARG(QVariant, QVariant::fromValue<QObject*>(state.get())));
            // A view let go is deleted on the loop's next turn, as in the program, before its state.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            state.reset();
            scope.reset();
        }
    };
    // The program's split view: the conversation pane swaps screens made between frames.
    void showSplitView() {
        const QByteArray frame = test::themedFrame(
            "    readonly property Item shown: swap.item\n"
            "    ScreenSwap { id: swap; anchors.fill: parent }\n"
            "    function open(model) {\n"
            "        swap.show(\"qrc:/velm/qml/chat/ChatScreen.qml\", { model: model, colors: frame.colors }, true)\n"
            "    }\n"
            "    function close(model) { if (swap.item && swap.item.model === model || swap.making) swap.clear() }\n");
        split = test::showThemedScreen(engine, window, frame, {{"colors", QVariant::fromValue<QObject*>(&colors)}},
                                       QSize(720, 1000));
    }
    // The message list of the screen the split view shows.
    QQuickItem* shownList() const {
        auto* shown = split ? split->property("shown").value<QQuickItem*>() : nullptr;
        return shown ? list(shown) : nullptr;
    }
    Open openChat(const QString& chat, bool group, const QString& name) {
        app::ChatScreenConfig config;
        config.contactName = name;
        config.chatId = chat;
        if (group) {
            config.groupId = chat;
            config.isGroup = true;
        }
        // Named as the navigator names a route it builds.
        const core::ActivityScope activity(QStringLiteral("route chat"));
        Open o;
        o.state = std::make_unique<app::ChatScreenState>(
            app::ChatScreenState::Host{*o.scope, navigator, snacks, frames, &dialogs}, config, services);
        o.split = split.get();
        QMetaObject::invokeMethod(split.get(), "open", Q_ARG(QVariant, QVariant::fromValue<QObject*>(o.state.get())));
        return o;
    }
    static bool shows(const app::ChatScreenState& state, int index) {
        for (const auto& p : state.visiblePositions())
            if (p.index == index) return true;
        return false;
    }
    static int rowOf(app::ChatScreenState& state, const QString& messageId) {
        const QString key = QStringLiteral("display_") + messageId;
        for (int row = 0; row < state.rows().rowCount(); ++row)
            if (state.rows().keyAt(row) == key) return row;
        return -1;
    }
    static QQuickItem* list(const QObject* view) {
        for (QQuickItem* item : view->findChildren<QQuickItem*>())
            if (item->objectName() == QLatin1String("messageList")) return item;
        return nullptr;
    }

    // Runs one action: the stall monitor reset, the action started, frames until its result.
    void measure(const char* action, const std::function<void()>& start, const std::function<bool()>& done,
                 QString note = {}) {
        frame();
        monitor.reset();
        grabs = 0;
        grabNs = grabMaxNs = 0;
        const double from = monotonicSeconds();
        const double cpuFrom = threadCpuSeconds();
        QElapsedTimer t;
        t.start();
        start();
        const qint64 settled = until(done);
        const qint64 resultMs = settled < 0 ? -1 : t.elapsed();
        // A profile of the run (perf record -k CLOCK_MONOTONIC) is cut to one action by these.
        if (marks)
            std::fprintf(stderr, "mark %.6f %.6f %s (UI thread's CPU %.0f ms; grabs %d avg %.1f max %.1f ms)\n", from, monotonicSeconds(), action,
                         (threadCpuSeconds() - cpuFrom) * 1000, grabs, grabs ? grabNs / 1e6 / grabs : 0.0, grabMaxNs / 1e6);
        // The monitor's heartbeat waits in the queue while an action holds the thread: an
        // action whose result stands when it returns is measured once the loop answers it.
        QCoreApplication::processEvents();
        QString heldBy;
        qint64 longest = 0;
        for (const app::StallMonitor::Stall& s : monitor.stalls()) {
            if (marks) std::fprintf(stderr, "  stall %lld ms %s\n", static_cast<long long>(s.ms), qPrintable(s.activity));
            if (s.ms > longest) {
                longest = s.ms;
                heldBy = s.activity.isEmpty() ? QStringLiteral("unlabelled") : s.activity;
            }
        }
        std::fprintf(stderr, "%-48s %8lld ms stall %8lld ms to result  %s\n", action,
                     static_cast<long long>(monitor.longestStallMs()), static_cast<long long>(resultMs), qPrintable(heldBy));
        rows.push_back({action, monitor.longestStallMs(), resultMs, std::move(note), heldBy});
    }

    static double seconds(clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    static double monotonicSeconds() { return seconds(CLOCK_MONOTONIC); }
    static double threadCpuSeconds() { return seconds(CLOCK_THREAD_CPUTIME_ID); }

    const bool marks = qEnvironmentVariableIsSet("VELM_BENCH_MARKS");
    int grabs = 0;
    qint64 grabNs = 0;
    qint64 grabMaxNs = 0;
    test::TempDir dirs;
    test::FakeClockScope clock;
    core::SystemClock wall;
    app::StallMonitor monitor{wall, {50, 20, 5}};
    app::FrameScheduler frames;
    app::Navigator navigator;
    app::SnackBarHost snacks;
    app::DialogService dialogs{navigator};
    app::ChatScreenServices services;
    app::ThemeColors colors;
    QQmlEngine engine;
    NamedEventsWindow window;
    std::unique_ptr<QObject> split;
    QString picture;
    std::vector<Row> rows;
};

void run(Bench& b) {
    // The program's window is up, drawing its home, before any chat opens.
    b.window.resize(720, 1000);
    b.window.show();
    QTest::qWaitForWindowExposed(&b.window);
    b.showSplitView();
    b.frame();
    // As the program does after its first frame.
    const auto chatScreenAhead = app::readChatScreenAhead(b.engine);
    b.until([&] { return !chatScreenAhead->isLoading(); });
    // The big group at its newest.
    Bench::Open big;
    b.measure("open the 100,000-message chat at its newest",
              [&] { big = b.openChat(kBig, true, QStringLiteral("Big group")); },
              [&] { return big.state && Bench::shows(*big.state, 0); });
    // A scroll of 2,000 rows, a screen at a time.
    QQuickItem* list = b.shownList();
    // How far up the list has come, in rows from the newest: the window slides, so a row's
    // index in it is not its depth.
    qint64 reached = 0;
    b.measure(
        "scroll 2,000 rows",
        [] {},
        [&] {
            const auto& items = big.state->renderModel().displayItems;
            for (const auto& p : big.state->visiblePositions())
                if (p.index >= 0 && p.index < int(items.size()))
                    reached = std::max(reached, kNewestSequence - items[size_t(p.index)].primaryMessage().sequenceNumber);
            if (reached >= 2000) return true;
            // As a wheel turn delivered by the window does.
            const core::ActivityScope input(QLatin1String(app::kInputActivity));
            list->setProperty("contentY", list->property("contentY").toReal() - 900);
            return false;
        });
    // Twenty search hits far apart, each jumped to: from the newest to the oldest thousands
    // and back, each tens of thousands of rows from the one before.
    QStringList hits;
    for (int i = 0; i < 20; ++i) hits << id('m', i % 2 ? 2000 + i * 2500 : 99990 - i * 2500);
    int hit = 0;
    b.measure(
        "jump to twenty far search hits",
        [&] { big.state->scrollToMessage(hits[0]); },
        [&] {
            // Asked once more after it answered true.
            if (hit == int(hits.size())) return true;
            const int row = Bench::rowOf(*big.state, hits[hit]);
            if (row < 0 || big.state->isJumpingToMessage() || !Bench::shows(*big.state, row)) return false;
            if (++hit == int(hits.size())) return true;
            big.state->scrollToMessage(hits[hit]);
            return false;
        },
        QStringLiteral("to the result of the last"));
    b.measure("open a reply thread", [&] { big.state->openReplyThread(id('m', 99002)); },
              [&] { return big.state->replyThread().isOpen(); });
    big.state->replyThread().dismiss();
    app::InChatSearch& search = big.state->search();
    b.measure("open the sender picker", [&] { search.enter(); search.openSenderPicker(); },
              [&] { return search.senderPicker().isOpen() && search.senderPicker().rows().size() >= 3; });
    search.senderPicker().dismiss();
    b.measure(
        "search a word",
        [&] {
            search.setQuery(QStringLiteral("trip"));
            b.clock.clock.advance(app::InChatSearch::kDebounceMs);
        },
        [&] { return search.results().rowCount() > 0; });
    search.exit();
    b.measure("open the gallery", [&] { big.state->openMediaGallery(id('m', 99996), kBig); },
              [&] { return big.state->gallery().state() == QLatin1String("viewer"); });
    big.state->gallery().close();
    // A picture 3,000 pictures older than the newest (a fifth of the rows are pictures),
    // then a swipe of 300 pages older and 600 newer, a page a frame.
    app::MediaGallery& gallery = big.state->gallery();
    const QString deepPicture = id('m', 99996 - 5 * 3000);
    b.measure("open the gallery at a picture 3,000 deep", [&] { big.state->openMediaGallery(deepPicture, kBig); },
              [&] {
                  return gallery.state() == QLatin1String("viewer") &&
                         gallery.items()[size_t(gallery.index())].messageId == deepPicture;
              });
    int swiped = 0;
    b.measure(
        "swipe the gallery 300 pages older and 600 newer",
        [] {},
        [&] {
            if (swiped == 900) return true;
            const int next = gallery.index() + (swiped < 300 ? -1 : 1);
            // At an end held: the next page is still being read.
            if (next < 0 || next >= int(gallery.items().size())) return false;
            gallery.setIndex(next);
            ++swiped;
            return false;
        });
    gallery.close();
    big.close();
    b.frame();

    // The same chat at a position saved deep in its history.
    app::scroll_anchor::write(kBig, id('m', 40000));
    Bench::Open deep;
    b.measure("open the chat at a saved deep position", [&] { deep = b.openChat(kBig, true, QStringLiteral("Big group")); },
              [&] {
                  const int row = deep.state ? Bench::rowOf(*deep.state, id('m', 40000)) : -1;
                  return row >= 0 && Bench::shows(*deep.state, row);
              });
    deep.close();
    app::scroll_anchor::forgetAll();
    b.frame();

    // The media group's page: its links tab and a save of 200 items.
    app::ProfileMediaServices media;
    media.loadMedia = app::profile_media::readMedia;
    media.loadLinks = [](QString id, std::optional<QString> ownId) {
        return app::profile_media::readLinks(std::move(id), std::move(ownId), QStringLiteral("Member"));
    };
    auto linksOf = std::make_unique<app::ProfileMediaTabs>(app::ProfileMediaTabs::Host{}, kBig, media);
    b.measure("open the links tab", [&] { linksOf->loadAllMedia(); linksOf->setTab(3); },
              [&] { return !linksOf->lists().links.empty(); });
    linksOf.reset();
    app::ProfileMediaTabs::Host host;
    host.dialogs = [&b]() { return &b.dialogs; };
    host.snackBars = [&b]() { return &b.snacks; };
    app::ProfileMediaTabs tabs(host, kMediaGroup, media);
    b.measure("open the media tab", [&] { tabs.loadAllMedia(); }, [&] { return !tabs.lists().images.empty(); });
    b.measure(
        "select 200 items and save them",
        [&] {
            const QVariantList shown = tabs.images();
            tabs.enterSelectMode(shown.value(0).toMap().value("id").toString());
            for (int i = 1; i < 200 && i < shown.size(); ++i) tabs.tapItem(0, i);
            tabs.saveSelected();
        },
        [&] { return !tabs.busy() && b.snacks.text().startsWith(QStringLiteral("Saved")); });

    // The editor over a 24-megapixel picture, turned once.
    const QString big24 = writePicture(b.dirs.file("pictures/big.jpg"), {6000, 4000});
    app::ImageEditorScreen editor(&b.snacks, big24, false, app::ImageEditorToolbarMode::full);
    editor.start();
    auto editorView = test::showThemedScreen(b.engine, b.window, test::themedScreenFrame("ImageEditorScreen", "model"),
                                             {{"model", QVariant::fromValue<QObject*>(&editor)},
                                              {"colors", QVariant::fromValue<QObject*>(&b.colors)}},
                                             QSize(1000, 800));
    b.until([&] { return editor.ready(); });
    const QString before = editor.workingPath();
    b.measure("rotate a 24-megapixel picture in the editor", [&] { editor.rotate(1); },
              [&] { return !editor.busy() && editor.workingPath() != before; });
    editorView.reset();

    // Ten chats one after the other.
    std::vector<Bench::Open> opened;
    int chat = 0;
    b.measure(
        "switch between ten chats",
        [&] { opened.push_back(b.openChat(chatId(0), false, QStringLiteral("Chat 0"))); },
        [&] {
            if (chat == 10) return true;
            if (!Bench::shows(*opened.back().state, 0)) return false;
            if (++chat == 10) return true;
            // The one shown stays until the next is made; the one before it is gone by now.
            if (opened.size() == 2) {
                opened.front().close();
                opened.erase(opened.begin());
            }
            opened.push_back(b.openChat(chatId(chat), false, QStringLiteral("Chat %1").arg(chat)));
            return false;
        },
        QStringLiteral("to the last one's newest row"));
    for (Bench::Open& o : opened) o.close();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    NamedEventsApplication app(argc, argv);
    Bench b;
    run(b);
    std::printf("\n%-48s %16s %16s  %s\n", "action", "longest stall ms", "to result ms", "held by / note");
    for (const Row& r : b.rows)
        std::printf("%-48s %16lld %16lld  %s%s%s\n", r.action, static_cast<long long>(r.stallMs),
                    static_cast<long long>(r.resultMs), qPrintable(r.heldBy), r.heldBy.isEmpty() || r.note.isEmpty() ? "" : "; ",
                    qPrintable(r.note));
    std::printf("\n(stall 0: none reached the monitor's 50 ms; to result -1: not reached in 1,500 frames and 30 s)\n");
    return 0;
}
