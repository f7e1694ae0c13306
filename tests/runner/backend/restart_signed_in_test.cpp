// The real program started again for an account that signed in and set up its encryption
// on this device before: it must reach home, not crash while it builds itself.
#include "core/async.h"
#include "core/clock.h"
#include "platform/application_activation.h"
#include "platform/file_secure_store.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "runner/program.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/shell/auth_wrapper.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

namespace velm::test {
namespace {

// Each backend call once, straight through the client (the chat library is not started yet).
QCoro::Task<chat::QueryResult<QJsonValue>> callOnce(std::function<QCoro::Task<QJsonValue>()> operation) {
    QString error;
    try {
        auto value = co_await operation();
        co_return chat::QueryResult<QJsonValue>::succeeded(value);
    } catch (...) {
        error = core::currentExceptionText();
    }
    co_return chat::QueryResult<QJsonValue>::failed(error);
}

// What the first run of the program leaves on the device: the saved session of the signed-in
// account, its keys in the secure store and the set-up flag.
BackendUser leaveASignedInSetUpAccount(BackendClient& backend, platform::SecureStore& store) {
    supabase::SupabaseClientOptions options;
    options.secureStore = &store;
    runTask(supabase::SupabaseClient::initialize(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options));
    const BackendUser user = backend.signUp("restart");
    runTask(supabase::SupabaseClient::instance().auth().signInWithPassword(user.email, user.password));
    auto direct = [](QString, std::function<QCoro::Task<QJsonValue>()> operation, int, qint64) {
        return callOnce(std::move(operation));
    };
    chat::EncryptionService keys(std::make_shared<chat::SupabaseEncryptionBackend>(
        direct, []() -> supabase::SupabaseClient& { return supabase::SupabaseClient::instance(); }));
    // A first device of a new account mints and publishes the account key.
    EXPECT_EQ(chat::identityStateName(runTask(keys.resolveIdentityState(user.id))), "virginAccount");
    platform::Preferences::instance().setBool("encryption_setup_complete_" + user.id, true);
    supabase::SupabaseClient::dispose();
    return user;
}

// Whether the item or one under it in the scene is named so.
bool holds(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.begin(), children.end(), [&](QQuickItem* child) { return holds(child, name); });
}

// Whether a window of the program shows a conversation's page (its header's avatar).
bool chatPageShown() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (quick && holds(quick->contentItem(), QStringLiteral("headerAvatar"))) return true;
    }
    return false;
}

// A device where the account signed in and set up its encryption before, with the program's
// folders, secure store and backend address.
class RunnerRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", dir.file("data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8());
        platform::SecureStore::install(&store);
        const QString env = dir.file("velm.env");
        QFile file(env);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SUPABASE_URL=" + backend.url().toUtf8() + "\nSUPABASE_ANON_KEY=" + backend.anonKey() + "\n");
        file.close();
        qputenv("VELM_ENV_FILE", env.toUtf8());
        user = leaveASignedInSetUpAccount(backend, store);
    }
    void TearDown() override {
        supabase::SupabaseClient::dispose();
        platform::SecureStore::install(nullptr);
    }

    TempDir dir;
    PreferencesScope prefs;
    // The owner-only file store answers at once: the routing can decide inside its first turn.
    platform::FileSecureStore store{dir.file("secure_store.json")};
    BackendClient backend;
    BackendUser user;
};

// The real runner, started for an account that is signed in and set up: it reaches home
// through resizes of its first frames, and
// the device's row holds its claimed key. "My notes" in Contacts opens the notes chat in the
// split view (through the program's own providers). Opening it and quitting with it open
// prints no QML warning: the views go before the states they show, so no handler of the
// page calls into a state already gone. (Start-up tasks still suspended at teardown are not
// ended, so this runs with leak detection off, as the test command runs every test.)
TEST_F(RunnerRestartTest, ASignedInSetUpAccountStartsStraightHome) {
    ASSERT_FALSE(HasFailure());
    QtWarningCapture warnings;

    {
        runner::RunningProgram program;
        core::start(program.start(), QStringLiteral("test start-up"));
        const auto page = [&]() -> QString {
            app::AppRootState* root = program.root();
            return root && root->authWrapper() ? root->authWrapper()->pageName() : QString();
        };
        // A window manager that maximises the window resizes it while the home builds itself,
        // its resizes arriving between any two turns of the event loop; here every turn brings
        // a resize across the desktop layout's width (which rebuilds the home's
        // sections) until the home has been through 60 of them.
        const auto window = []() -> QQuickWindow* {
            for (QWindow* w : QGuiApplication::topLevelWindows())
                if (auto* quick = qobject_cast<QQuickWindow*>(w)) return quick;
            return nullptr;
        };
        ASSERT_TRUE(waitUntil([&] { return window() != nullptr; }, 30000));
        int turns = 0;
        int homeTurns = 0;
        core::TimerHandle next;
        std::function<void()> resize = [&] {
            if (homeTurns >= 60) return;
            ++turns;
            if (page() == "home") ++homeTurns;
            window()->resize(turns % 2 ? QSize(600, 800) : QSize(1280, 800));
            next = core::clock().singleShot(0, resize);
        };
        resize();
        EXPECT_TRUE(waitUntil([&] { return page() == "home" && homeTurns >= 60; }, 30000))
            << page().toStdString() << " " << homeTurns;
        next.cancel();
        window()->resize(QSize(1280, 800));
        EXPECT_FALSE(program.root()->loading());
        // At each start the device registers itself and claims the account key it holds.
        QJsonArray devices;
        EXPECT_TRUE(waitUntil(
            [&] {
                devices = backend.send("GET", "/rest/v1/account_devices?user_id=eq." + user.id, {}, {}, user.accessToken)
                              .json.toArray();
                return devices.size() == 1 && devices.first()["identity_key_id"].isString();
            },
            20000))
            << QJsonDocument(devices).toJson().toStdString();
        // "My notes" in Contacts closes Contacts and opens the notes chat in the split view.
        auto* home = qobject_cast<app::MainScreen*>(program.root()->authWrapper()->screen());
        ASSERT_TRUE(home && home->desktopLayout());
        app::Navigator& navigator = program.root()->navigator();
        navigator.push(QStringLiteral("FriendsScreen"));
        auto* pages = qobject_cast<app::PageStack*>(program.root()->authWrapper()->property("pages").value<QObject*>());
        ASSERT_TRUE(pages && !pages->pages().isEmpty());
        auto* contacts =
            qobject_cast<app::ContactsViewModel*>(pages->pages().last().toMap().value("model").value<QObject*>());
        ASSERT_NE(contacts, nullptr);
        warnings.install();
        contacts->openNoteToSelf();
        EXPECT_FALSE(navigator.routeNames().contains(QStringLiteral("FriendsScreen"))) << "Contacts closes";
        // The start-up's background steps end before the program is torn down.
        waitUntil([] { return false; }, 5000);
        ASSERT_TRUE(home->desktopLayout()->hasSelection()) << "the notes chat is chosen in the split view";
        ASSERT_TRUE(waitUntil(chatPageShown, 10000)) << "the conversation's page is in the window";
    }
    warnings.restore();
    for (const QString& line : warnings.lines()) {
        EXPECT_FALSE(line.contains(QLatin1String(".qml")) || line.contains(QLatin1String("TypeError"))) << line.toStdString();
    }
}

// A notification opened while the program was closed: the notification server activates
// the program's action on the session bus, which holds the call until the program it starts
// for the name takes it (here a stand-in process is started, and the program in this process
// takes the name). The program, signed in, opens that chat in its split view once home shows.
// A suite of its own: its process must not have opened a session bus before.
class RunnerNotificationLaunchTest : public RunnerRestartTest {};

TEST_F(RunnerNotificationLaunchTest, ANotificationOpenedWhileTheProgramWasClosedStartsItIntoThatChat) {
    ASSERT_FALSE(HasFailure());
    TempDir services;
    QFile service(services.file("chat.velm.VelmChat.service"));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=" + platform::ApplicationActivation::kName.toUtf8() + "\nExec=/bin/sleep 60\n");
    service.close();
    PrivateSessionBus bus(services.path());
    if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon on this machine";
    // The program's session bus is the test's (nothing of this process has opened one yet).
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8());
    // As the bus tells a program it started.
    qputenv("DBUS_STARTER_BUS_TYPE", "session");
    qputenv("DBUS_STARTER_ADDRESS", bus.address().toUtf8());
    QDBusConnection server = QDBusConnection::connectToBus(bus.address(), QStringLiteral("notification-server"));
    // The notes chat, whose row every signed-in start makes.
    const QString payload = chat::notification_payload::messagePayload(user.id, user.id, QStringLiteral("Notes"));
    QDBusMessage open = QDBusMessage::createMethodCall(platform::ApplicationActivation::kName,
                                                       platform::ApplicationActivation::kPath,
                                                       QStringLiteral("org.freedesktop.Application"),
                                                       QStringLiteral("ActivateAction"));
    open << platform::ApplicationActivation::kOpenNotificationAction << QVariant::fromValue(QVariantList{payload, 5})
         << QVariantMap{};
    QDBusPendingCall opened = server.asyncCall(open, 60000);
    {
        runner::RunningProgram program;
        core::start(program.start(), QStringLiteral("test start-up"));
        const auto home = [&]() -> app::MainScreen* {
            app::AppRootState* root = program.root();
            if (!root || !root->authWrapper() || root->authWrapper()->pageName() != "home") return nullptr;
            return qobject_cast<app::MainScreen*>(root->authWrapper()->screen());
        };
        ASSERT_TRUE(waitUntil([&] { return home() && home()->desktopLayout(); }, 30000));
        EXPECT_TRUE(waitUntil([&] { return opened.isFinished(); }, 10000));
        EXPECT_FALSE(opened.isError()) << opened.error().message().toStdString();
        EXPECT_TRUE(waitUntil([&] { return home()->desktopLayout()->hasSelection(); }, 10000))
            << "the notification's chat is chosen in the split view";
        EXPECT_EQ(home()->desktopLayout()->selectedKeyText(), user.id);
        EXPECT_TRUE(waitUntil(chatPageShown, 10000)) << "the conversation's page is in the window";
        // The start-up's background steps end before the program is torn down.
        waitUntil([] { return false; }, 3000);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    qunsetenv("DBUS_STARTER_BUS_TYPE");
    qunsetenv("DBUS_STARTER_ADDRESS");
}

// Two programs, one after the other, in one process. The first is torn down as soon as it
// shows home, its start-up's answers (the friendship and block caches, the sync) still on the
// way; they arrive while the second runs and must reach nothing of the first.
TEST_F(RunnerRestartTest, ASecondProgramRunsAfterTheFirstInTheSameProcess) {
    ASSERT_FALSE(HasFailure());
    for (int run = 1; run <= 2; ++run) {
        runner::RunningProgram program;
        core::start(program.start(), QStringLiteral("test start-up"));
        const auto page = [&]() -> QString {
            app::AppRootState* root = program.root();
            return root && root->authWrapper() ? root->authWrapper()->pageName() : QString();
        };
        ASSERT_TRUE(waitUntil([&] { return page() == "home"; }, 30000)) << "run " << run << ": " << page().toStdString();
        if (run == 2) waitUntil([] { return false; }, 5000);
    }
}

// What the program's log files on the device hold now, as written (nothing flushed for them).
QString logFilesText(const QString& folder) {
    QString text;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        if (!file.fileName().startsWith(QLatin1String("velm_app_logs")) || !file.fileName().endsWith(QLatin1String(".txt")))
            continue;
        QFile log(file.filePath());
        if (log.open(QIODevice::ReadOnly)) text += QString::fromUtf8(log.readAll());
    }
    return text;
}

// The desktop session ends the program while it shows home: with SIGTERM, as its session
// manager does, and with SIGHUP, as the logout of the session that started it does. It shuts
// down as a close would, the log files on disk end with saying so, and the account's
// database is closed cleanly, so the next start has nothing to recover (no write-ahead log
// left with pages in it). Both ends run in one process, one program after the other.
class RunnerTerminationTest : public RunnerRestartTest {};

TEST_F(RunnerTerminationTest, ATerminationSignalClosesTheDatabasesAndFlushesTheLog) {
    ASSERT_FALSE(HasFailure());
    int ends = 0;
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        ++ends;
        {
            runner::RunningProgram program;
            core::start(program.start(), QStringLiteral("test start-up"));
            const auto page = [&]() -> QString {
                app::AppRootState* root = program.root();
                return root && root->authWrapper() ? root->authWrapper()->pageName() : QString();
            };
            ASSERT_TRUE(waitUntil([&] { return page() == "home"; }, 30000)) << page().toStdString();
            ASSERT_EQ(::raise(signal), 0);
            const QString closed = QStringLiteral("EXIT: databases closed cleanly");
            EXPECT_TRUE(waitUntil([&] { return logFilesText(dir.path()).count(closed) == ends; }, 10000))
                << "the last line is on disk before the exit";
            const QString text = logFilesText(dir.path());
            EXPECT_TRUE(text.contains(QStringLiteral("EXIT: signal %1 — shutting down").arg(signal)));
            EXPECT_GT(text.lastIndexOf(closed), text.lastIndexOf(QStringLiteral("EXIT: signal %1").arg(signal)));
            EXPECT_FALSE(chat::ChatSession::current()) << "no account's session is left open";
        }
        QDirIterator files(dir.file("data"), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QFileInfo file(files.next());
            if (file.fileName().endsWith(QLatin1String("-wal"))) {
                EXPECT_EQ(file.size(), 0) << file.filePath().toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace velm::test
