// The log viewer: its texts, its filter, the slice it hands on and what it reports of sends.
#include "velm_rodavuz/screens/settings/logs_screen.h"

#include "tests/support/fake_clock.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/stepped_animations.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/utils/auth_logger.h"
#include "velm_chat/utils/log_store.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/handed_off_files.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include <QCoreApplication>
#include <QFile>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

using log_export::SendOutcome;

QString line(const QString& isoUtc, const QString& level, const QString& text) {
    return QLatin1Char('[') + isoUtc + QStringLiteral("] [main] [") + level + QStringLiteral("] [velm_chat] ") + text;
}

// The log files, the clipboard and the sends, scripted.
class ScriptedLogs final : public LogsBackend {
public:
    QStringList lines;
    qint64 size = 0;
    QList<qint64> limitsRead;
    QString clipboard;
    QString sharedSubject;
    QString folder;
    QList<SendOutcome> outcomes;
    QStringList sentTo;
    bool cleared = false;
    bool shareFails = false;

    QCoro::Task<QStringList> readAllLines(qint64 maxBytesPerFile) override {
        limitsRead << maxBytesPerFile;
        const QStringList copy = lines;
        co_return copy;
    }
    QCoro::Task<qint64> sizeBytes() override { co_return size; }
    QCoro::Task<> clear() override {
        cleared = true;
        lines.clear();
        co_return;
    }
    QString temporaryFolder() override { return folder; }
    void copyToClipboard(const QString& text) override { clipboard = text; }
    void shareFile(const QString&, const QString& subject) override {
        if (shareFails) throw std::runtime_error("no program opens it");
        sharedSubject = subject;
    }
    QCoro::Task<SendOutcome> sendDocument(std::optional<QString>, QString chatId, QString, QString, qint64) override {
        sentTo << chatId;
        co_return outcomes.isEmpty() ? SendOutcome::sent : outcomes.takeFirst();
    }
};

class LogsScreenTest : public ::testing::Test {
protected:
    LogsScreenTest() {
        logs->folder = dir.path();
        // The screen opens at 10:00 UTC: the last hour is 09:00 to 10:00.
        logs->lines = {line("2025-03-01T08:30:00.000Z", "INFO", "too old"),
                       line("2025-03-01T09:00:00.000Z", "INFO", "at the lower bound"),
                       line("2025-03-01T09:30:00.000Z", "WARN", "Access Token refreshed"),
                       line("2025-03-01T09:40:00.000Z", "INFO", "peer said [ERROR] earlier"),
                       QStringLiteral("no time on this line"),
                       line("2025-03-01T10:00:00.000Z", "ERROR", "at the upper bound")};
        logs->size = 2048;
    }
    LogsScreen& open() {
        page = std::make_unique<LogsScreen>(logs, snacks, [this]() -> DialogService& { return dialogs; });
        test::runTask(page->reload());
        return *page;
    }
    // The open screen drawn in a window, themed as the app themes it.
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors) {
        return test::showThemedScreen(
            engine, window, test::themedScreenFrame("LogsScreen", "model"),
            {{"model", QVariant::fromValue<QObject*>(page.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 760));
    }
    QStringList texts() const {
        QStringList out;
        const QString tag = QStringLiteral("[velm_chat] ");
        for (const QString& l : page->filtered()) out << l.mid(l.indexOf(tag) + tag.size());
        return out;
    }

    test::FakeClockScope fake;
    test::TempDir dir;
    std::shared_ptr<ScriptedLogs> logs = std::make_shared<ScriptedLogs>();
    SnackBarHost snacks;
    Navigator navigator;
    DialogService dialogs{navigator};
    std::unique_ptr<LogsScreen> page;
};

TEST(LogTexts, SizesTimesAndLocalisedLines) {
    EXPECT_EQ(log_export::fmtSize(1023), QStringLiteral("1023 B"));
    EXPECT_EQ(log_export::fmtSize(1024), QStringLiteral("1.0 KB"));
    EXPECT_EQ(log_export::fmtSize(1048576), QStringLiteral("1.0 MB"));
    const core::DateTime at = core::DateTime::local(2026, 12, 14, 9, 5, 7, 42);
    EXPECT_EQ(log_export::fmtShort(at), QStringLiteral("2026-12-14 09:05"));
    EXPECT_EQ(log_export::fmtFile(at), QStringLiteral("20261214-0905"));
    const QString stored = line(at.toUtc().toIso8601String(), "INFO", "hello");
    EXPECT_EQ(log_export::localiseTimestamp(stored), QStringLiteral("[2026-12-14 09:05:07.042] [main] [INFO] [velm_chat] hello"));
    EXPECT_EQ(log_export::localiseTimestamp(QStringLiteral("[not a time] x")), QStringLiteral("[not a time] x"));
    EXPECT_EQ(log_export::exportFileName(at, at.addSeconds(3600)), QStringLiteral("velm_logs_20261214-0905_20261214-1005.txt"));
}

TEST_F(LogsScreenTest, TheFilterKeepsTheRangeTheLevelAndTheText) {
    LogsScreen& screen = open();
    EXPECT_EQ(logs->limitsRead, (QList<qint64>{LogsScreen::kFirstReadLimit}));
    EXPECT_EQ(texts(), (QStringList{"at the lower bound", "Access Token refreshed", "peer said [ERROR] earlier",
                                    "at the upper bound"}));
    EXPECT_EQ(screen.countText(), QStringLiteral("Showing 4 of 6 lines  \u00b7  file 2.0 KB"));

    struct Case {
        const char* name;
        QString level;
        QString search;
        QStringList shown;
    };
    const QList<Case> cases{
        {"ERROR matches its token anywhere", "ERROR", "", {"peer said [ERROR] earlier", "at the upper bound"}},
        {"nothing below INFO reaches the files", "DEBUG", "", {}},
        {"the search ignores case", "", "TOKEN", {"Access Token refreshed"}},
        {"spaces are no search", "", "   ",
         {"at the lower bound", "Access Token refreshed", "peer said [ERROR] earlier", "at the upper bound"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen.setLevel(c.level);
        screen.setSearchText(c.search);
        fake.clock.advance(LogsScreen::kDebounceMs);
        EXPECT_EQ(texts(), c.shown);
    }

    // Typing filters only once the typing pauses.
    screen.setSearchText(QStringLiteral("bound"));
    fake.clock.advance(LogsScreen::kDebounceMs - 1);
    EXPECT_EQ(texts().size(), 4);
    fake.clock.advance(1);
    EXPECT_EQ(texts(), (QStringList{"at the lower bound", "at the upper bound"}));

    // A From after the To shows nothing; no bound is corrected.
    screen.setSearchText(QString());
    fake.clock.advance(LogsScreen::kDebounceMs);
    const int tomorrow = int(screen.pickerDays().size()) - 1;
    screen.pickBound(true, tomorrow, 0, 0);
    EXPECT_TRUE(screen.filtered().isEmpty());
    screen.setQuickRange(4);
    EXPECT_EQ(texts().size(), 5);
}

// The lines on screen are masked as the copied text is: a token or key in a stored line
// never reaches the view.
TEST_F(LogsScreenTest, TheShownLinesAreMaskedAsTheCopiedOnes) {
    const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJlLXBhcnQ");
    const QString key = QStringLiteral("access_token=abcdefghijklmnop1234");
    logs->lines << line("2025-03-01T09:50:00.000Z", "INFO", "session " + jwt)
                << line("2025-03-01T09:51:00.000Z", "INFO", "refreshed with " + key);
    LogsScreen& screen = open();
    const QStringList shown = screen.property("lines").toStringList();
    ASSERT_EQ(shown.size(), 6);
    for (const QString& l : shown) {
        EXPECT_FALSE(l.contains(jwt) || l.contains(QStringLiteral("abcdefghijklmnop1234"))) << l.toStdString();
    }
    EXPECT_TRUE(shown[4].endsWith(QStringLiteral("session [redacted]"))) << shown[4].toStdString();
    EXPECT_TRUE(shown[5].endsWith(QStringLiteral("refreshed with access_token=[redacted]"))) << shown[5].toStdString();
    screen.copy();
    EXPECT_EQ(logs->clipboard, shown.join(QLatin1Char('\n')));
}

TEST_F(LogsScreenTest, LoadOlderDoublesTheReadUpToEightMebibytes) {
    LogsScreen& screen = open();
    for (int i = 0; i < 3; ++i) test::runTask(screen.loadOlderSteps());
    EXPECT_EQ(snacks.shown(), (QStringList{"Loaded up to 2.0 MB per log file", "Loaded up to 4.0 MB per log file",
                                           "Loaded up to 8.0 MB per log file"}));
    EXPECT_FALSE(screen.canLoadOlder());
    EXPECT_EQ(logs->limitsRead.last(), LogsScreen::kMaxReadLimit);
}

TEST_F(LogsScreenTest, CopyShareAndClearHandOnTheSlice) {
    LogsScreen& screen = open();
    screen.copy();
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Copied 4 lines to clipboard"));
    EXPECT_EQ(logs->clipboard.count(QLatin1Char('\n')), 3) << "no line break after the last line";
    screen.share();
    EXPECT_TRUE(logs->sharedSubject.startsWith(QStringLiteral("Velm logs ")));
    EXPECT_TRUE(logs->sharedSubject.endsWith(QStringLiteral(" (4 lines, ") + log_export::fmtSize(QFile(dir.file(
        "handed_off/" + log_export::exportFileName(screen.from(), screen.to()))).size()) + QLatin1Char(')')));

    dialogs.setScript([](const DialogRequest& r) {
        EXPECT_EQ(r.title, QStringLiteral("Clear all stored logs?"));
        return std::optional<QString>(QStringLiteral("Clear"));
    });
    test::runTask(screen.clearSteps());
    EXPECT_TRUE(logs->cleared);
    EXPECT_TRUE(screen.filtered().isEmpty());
    screen.copy();
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Nothing to copy in this range"));
}

// The fault: a shared slice stayed in the account's temporary folder until sign-out, though
// only the program it went to needed it, and only until that program had opened it.
TEST_F(LogsScreenTest, ASharedSliceStaysForTheProgramItWentToAWhileAndThenGoes) {
    LogsScreen& screen = open();
    screen.share();
    const QString slice = dir.file("handed_off/" + log_export::exportFileName(screen.from(), screen.to()));
    ASSERT_TRUE(QFileInfo::exists(slice));
    fake.clock.advance(HandedOffFiles::kKeepMs - 1000);
    EXPECT_TRUE(QFileInfo::exists(slice));
    screen.share();
    fake.clock.advance(1000);
    EXPECT_TRUE(QFileInfo::exists(slice)) << "sharing the same slice again starts its time again";
    fake.clock.advance(HandedOffFiles::kKeepMs - 1000);
    EXPECT_FALSE(QFileInfo::exists(slice));

    // A share no program took leaves nothing; what a quit left goes at the next start.
    logs->shareFails = true;
    screen.share();
    EXPECT_TRUE(snacks.shown().last().startsWith(QStringLiteral("Share failed: ")));
    EXPECT_FALSE(QFileInfo::exists(slice));
    const QString left = dir.file("handed_off/velm_logs_old.txt");
    const QString kept = dir.file("camera_1.jpg");
    for (const QString& path : {left, kept}) ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly)) << path.toStdString();
    HandedOffFiles::removeLeftovers(dir.path());
    EXPECT_FALSE(QFileInfo::exists(left));
    EXPECT_TRUE(QFileInfo::exists(kept)) << "the temporary folder's other files are not handed-off ones";
}

TEST_F(LogsScreenTest, SendingReportsSentFailedAndQueuedChats) {
    LogsScreen& screen = open();
    const QString path = dir.file(QStringLiteral("slice.txt"));
    struct Case {
        const char* name;
        QList<SendOutcome> outcomes;
        QString shown;
    };
    const QList<Case> cases{
        {"all sent", {SendOutcome::sent, SendOutcome::sent}, "Logs sent to 2 chats"},
        {"one sent", {SendOutcome::sent}, "Logs sent to 1 chat"},
        {"one of three failed", {SendOutcome::sent, SendOutcome::failed, SendOutcome::sent}, "Sent to 2 chats, 1 failed"},
        {"nothing sent", {SendOutcome::failed, SendOutcome::failed}, "Failed to send logs"},
        // Offline: the documents wait as "sending" and go out on reconnect.
        {"offline", {SendOutcome::queued, SendOutcome::queued}, "Logs queued for 2 chats (sent when back online)"},
        {"partly offline", {SendOutcome::sent, SendOutcome::queued, SendOutcome::failed},
         "Sent to 1 chat, queued for 1 chat (sent when back online), 1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->outcomes = c.outcomes;
        logs->sentTo.clear();
        ForwardRequest request;
        for (int i = 0; i < c.outcomes.size(); ++i) request.targets << QStringLiteral("chat-%1").arg(i);
        test::runTask(screen.dispatch(request, path, 10));
        EXPECT_EQ(logs->sentTo, request.targets) << "one chat after the other";
        EXPECT_EQ(snacks.shown().last(), c.shown);
    }
}

TEST(LogSend, ARefusedSendWhoseMessageWaitsAsSendingIsQueued) {
    chat::Message waiting;
    waiting.status = QStringLiteral("sending");
    chat::Message failed;
    failed.status = QStringLiteral("failed");
    EXPECT_EQ(documentSendOutcome(true, std::nullopt), SendOutcome::sent);
    EXPECT_EQ(documentSendOutcome(false, waiting), SendOutcome::queued);
    EXPECT_EQ(documentSendOutcome(false, failed), SendOutcome::failed);
    EXPECT_EQ(documentSendOutcome(false, std::nullopt), SendOutcome::failed);
}

TEST_F(LogsScreenTest, ASliceOverTheCapIsRefused) {
    LogsScreen& screen = open();
    logs->lines = {line("2025-03-01T09:30:00.000Z", "INFO", QString(LogsScreen::kDocumentCap, QLatin1Char('x')))};
    test::runTask(screen.reload());
    test::runTask(screen.sendToChats());
    EXPECT_TRUE(snacks.shown().last().startsWith(QStringLiteral("Log slice is 30.0 MB \u2014 exceeds 30 MB chat-document cap.")));
    EXPECT_FALSE(screen.forwardSheet().isOpen());
}

// The writers of a signed-in session log tokens only as fingerprints; a careless line that
// carries one anyway is masked in the slice that leaves the device.
TEST(LogSlice, ASliceOfASessionsLogCarriesNoTokenOrKey) {
    test::FakeClockScope fake;
    test::TempDir dir;
    chat::LogStore::resetThreadState();
    const QString access = test::jwtExpiringIn(3600);
    const QString refresh = QStringLiteral("v1.refresh-9f8e7d6c5b4a39281706");
    const QString apiKey = QStringLiteral("sb_publishable_4f3e2d1c0b9a8877");
    test::runTask(chat::AuthLogger::logSetSession(refresh, 3));
    test::runTask(chat::AuthLogger::logJwtInfo(access, QStringLiteral("signIn")));
    chat::Logger::info(QStringLiteral("PUSH: registered with Authorization: Bearer ") + access);
    chat::Logger::info(QStringLiteral("CONFIG: apikey=") + apiKey + QStringLiteral(" refresh_token=") + refresh);
    chat::Logger::warning(QStringLiteral("KEYS: private_key: MIGHAgEAMBMGByqGSM49AgEGCCqGSM49"));
    test::runTask(chat::LogStore::flush());
    fake.clock.flush();

    auto logs = std::make_shared<ScriptedLogs>();
    logs->folder = dir.path();
    logs->lines = test::runTask(chat::LogStore::readAllLines(LogsScreen::kFirstReadLimit));
    ASSERT_GE(logs->lines.size(), 4);
    SnackBarHost snacks;
    Navigator navigator;
    DialogService dialogs{navigator};
    LogsScreen screen(logs, snacks, [&]() -> DialogService& { return dialogs; });
    test::runTask(screen.reload());
    screen.setQuickRange(0);
    ASSERT_EQ(screen.filtered().size(), logs->lines.size());
    screen.copy();
    const QString slice = logs->clipboard;
    for (const QString& secret : {access, access.section(QLatin1Char('.'), 1, 1), refresh, apiKey,
                                  QStringLiteral("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49")}) {
        EXPECT_FALSE(slice.contains(secret)) << secret.toStdString();
    }
    EXPECT_TRUE(slice.contains(QStringLiteral("PUSH: registered"))) << "the rest of the line stays";
    chat::LogStore::resetThreadState();
}

// The open drop-down as the user reads it: its own paper and the ink of every entry.
struct DropDownLook {
    QColor paper;
    QList<QColor> inks;
};

DropDownLook openDropDown(QQuickWindow& window, QQuickItem* box, test::SteppedAnimations& animations) {
    auto* popup = box->property("popup").value<QObject*>();
    EXPECT_TRUE(popup);
    if (!popup) return {};
    QMetaObject::invokeMethod(popup, "open");
    animations.advance(400);  // the drop-down's opening transition ends
    EXPECT_TRUE(popup->property("opened").toBool());
    window.grabWindow();
    auto* paper = popup->property("background").value<QQuickItem*>();
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    EXPECT_TRUE(paper && list);
    if (!paper || !list) return {};
    DropDownLook look;
    look.paper = paper->property("color").value<QColor>();
    const auto entries = list->property("contentItem").value<QQuickItem*>()->childItems();
    for (QQuickItem* entry : entries) {
        if (auto* label = entry->property("contentItem").value<QQuickItem*>()) look.inks << label->property("color").value<QColor>();
    }
    return look;
}

// By the drawn tree, which also holds a dialog's content in the window's overlay.
QQuickItem* itemNamed(QQuickItem* from, const char* name) {
    if (from->objectName() == QLatin1String(name)) return from;
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* found = itemNamed(child, name)) return found;
    }
    return nullptr;
}

// Both drop-downs of the log viewer open in the page's theme: light entries on dark paper in the dark theme.
TEST_F(LogsScreenTest, TheDropDownsOpenInThePagesTheme) {
    open();
    test::SteppedAnimations animations;
    for (const bool dark : {false, true}) {
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors);
        ASSERT_TRUE(view);
        for (const char* name : {"logLevel", "logDay"}) {
            SCOPED_TRACE(std::string(dark ? "dark " : "light ") + name);
            if (QByteArray(name) == "logDay") {
                QObject* dialog = view->findChild<QObject*>(QStringLiteral("logBoundDialog"));
                ASSERT_TRUE(dialog);
                QMetaObject::invokeMethod(dialog, "start", Q_ARG(QVariant, true));
                animations.advance(400);  // the dialog's opening transition ends
                ASSERT_TRUE(dialog->property("opened").toBool());
            }
            auto* box = itemNamed(window.contentItem(), name);
            ASSERT_TRUE(box);
            const DropDownLook look = openDropDown(window, box, animations);
            EXPECT_EQ(look.paper.lightness() < 128, dark) << look.paper.name().toStdString();
            ASSERT_FALSE(look.inks.isEmpty());
            for (const QColor& ink : look.inks) {
                EXPECT_GT(std::abs(ink.lightness() - look.paper.lightness()), 100)
                    << ink.name().toStdString() << " on " << look.paper.name().toStdString();
            }
            // The list's paper is drawn with a shadow effect: scripts/screenshots-auto-delete shows it under Xvfb.
            if (QByteArray(name) == "logLevel") test::saveScreenshot(window, QStringLiteral("logs-level-dropdown"), dark);
        }
        view.reset();
    }
}

// The log viewer over a morning's lines, in both themes (scripts/screenshots-auto-delete).
TEST_F(LogsScreenTest, ScreenshotsInBothThemes) {
    for (int i = 0; i < 40; ++i) {
        const QString at = QStringLiteral("2025-03-01T09:%1:%2.%3Z").arg(10 + i, 2, 10, QLatin1Char('0')).arg(i % 60, 2, 10, QLatin1Char('0')).arg(i * 7 % 1000, 3, 10, QLatin1Char('0'));
        const char* level = i % 9 == 0 ? "ERROR" : i % 4 == 0 ? "WARN" : "INFO";
        logs->lines << line(at, level, QStringLiteral("SYNC: pulled %1 messages for conversation c-%2").arg(i * 3).arg(i % 5));
    }
    logs->size = 734003;
    open();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors);
        ASSERT_TRUE(view);
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
        test::saveScreenshot(window, QStringLiteral("logs"), dark);
        view.reset();
    }
}

}  // namespace
}  // namespace velm::app
