// The helper of bench/signed_in_start.sh, which times a signed-in start of the program over
// a large account. Three modes:
//   fill DB OWNER        adds 10,000 direct chats (their peers' user rows) and 1,000,000
//                        messages (100 a chat) to the account's database, raw, in one pass
//   raw DB               the raw SQLite reads the list's first frame needs, cold in a fresh
//                        process: open with the project's PRAGMAs, the chat list, the users
//   window               a bare Qt Quick window with a list of 10,000 plain text rows, up to
//                        its first drawn frame: the window's own start
// raw prints "SECONDS PEAK_MB"; window "EPOCH_SECONDS_AT_THE_FRAME SECONDS_SINCE_MAIN PEAK_MB".
#include "bench/bench_support.h"
#include "bench/plain_list.h"
#include "bench/raw_sqlite.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringListModel>
#include <QTimeZone>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace velm;

namespace {

constexpr int kChats = 10000;
constexpr int kMessagesPerChat = 100;

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
        std::exit(1);
    }
}

void bindText(sqlite3_stmt* st, int i, const QByteArray& text) {
    sqlite3_bind_text(st, i, text.constData(), int(text.size()), SQLITE_TRANSIENT);
}

QByteArray instant(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(Qt::ISODateWithMs).toUtf8();
}

int fill(const QString& path, const QByteArray& owner) {
    sqlite3* db = bench::openRaw(path);
    sqlite3_stmt* user = bench::prepareRaw(
        db, "INSERT OR REPLACE INTO users (id, username, display_name, preferred_theme) VALUES (?, ?, ?, 'system')");
    sqlite3_stmt* chat = bench::prepareRaw(
        db, "INSERT OR REPLACE INTO chats (id, type, participant_id, participant_ids, last_message_id, "
            "last_message_text, last_message_at, last_message_sender_id, last_message_status, unread_count, "
            "notification_settings, admin_ids, permissions) VALUES (?, 'direct', ?, ?, ?, ?, ?, ?, 'delivered', ?, "
            "'{}', '[]', '{}')");
    sqlite3_stmt* message = bench::prepareRaw(
        db, "INSERT OR REPLACE INTO messages (id, conversation_id, sender_id, type, content, status, reactions, "
            "mentions, link_previews, sequence_number, created_at) VALUES (?, ?, ?, 'text', ?, 'delivered', '{}', "
            "'[]', '[]', ?, ?)");
    const qint64 base = QDateTime::currentMSecsSinceEpoch() - qint64(kChats) * kMessagesPerChat * 1000;
    exec(db, "BEGIN IMMEDIATE");
    qint64 n = 0;
    for (int c = 0; c < kChats; ++c) {
        const QByteArray peer = bench::id('a', c).toUtf8();
        const QByteArray chatId = bench::id('b', c).toUtf8();
        bindText(user, 1, peer);
        bindText(user, 2, QByteArray("start_peer_") + QByteArray::number(c));
        bindText(user, 3, QByteArray("Person ") + QByteArray::number(c));
        bench::stepDone(user);
        QByteArray lastId;
        QByteArray lastText;
        qint64 lastAt = 0;
        for (int m = 0; m < kMessagesPerChat; ++m, ++n) {
            lastId = bench::id('d', n).toUtf8();
            lastText = "message " + QByteArray::number(m) + " of chat " + QByteArray::number(c) + ", a few words";
            // The chats' last messages interleave, so the list's order is not the insert order.
            lastAt = base + (qint64(m) * kChats + (c * 7919) % kChats) * 1000 / kMessagesPerChat;
            bindText(message, 1, lastId);
            bindText(message, 2, chatId);
            bindText(message, 3, m % 2 == 0 ? peer : owner);
            bindText(message, 4, lastText);
            sqlite3_bind_int64(message, 5, lastAt);
            bindText(message, 6, instant(lastAt));
            bench::stepDone(message);
        }
        bindText(chat, 1, chatId);
        bindText(chat, 2, peer);
        bindText(chat, 3, "[\"" + peer + "\"]");
        bindText(chat, 4, lastId);
        bindText(chat, 5, lastText);
        bindText(chat, 6, instant(lastAt));
        bindText(chat, 7, owner);
        sqlite3_bind_int(chat, 8, c % 5);
        bench::stepDone(chat);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(user);
    sqlite3_finalize(chat);
    sqlite3_finalize(message);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    std::printf("filled: %d chats, %lld messages\n", kChats, static_cast<long long>(n));
    return 0;
}

int raw(const QString& path) {
    QElapsedTimer timer;
    timer.start();
    sqlite3* db = bench::openRaw(path);
    sqlite3_stmt* list = bench::prepareRaw(db, "SELECT * FROM chats WHERE is_archived = 0 ORDER BY is_pinned DESC, "
                                               "JULIANDAY(COALESCE(last_message_at, created_at)) DESC, rowid DESC");
    const auto chats = bench::readRaw(list);
    sqlite3_stmt* users = bench::prepareRaw(db, "SELECT * FROM users");
    const auto people = bench::readRaw(users);
    const double took = double(timer.nsecsElapsed()) / 1e9;
    if (chats.size() < size_t(kChats) || people.size() < size_t(kChats)) {
        std::fprintf(stderr, "raw: %zu chats, %zu users\n", chats.size(), people.size());
        return 1;
    }
    sqlite3_finalize(list);
    sqlite3_finalize(users);
    sqlite3_close(db);
    std::printf("%.4f %.1f\n", took, bench::peakRssMb());
    return 0;
}


int window(int argc, char** argv, const QElapsedTimer& sinceMain) {
    QGuiApplication app(argc, argv);
    QStringListModel model(bench::personTitles(kChats));
    QQmlEngine engine;
    QQmlComponent component(&engine);
    std::unique_ptr<QObject> view = bench::createPlainList(component, model);
    auto* item = qobject_cast<QQuickItem*>(view.get());
    if (!item) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow quick;
    item->setParentItem(quick.contentItem());
    quick.resize(1280, 800);
    item->setSize(QSizeF(450, 800));
    double took = 0;
    double drawnAt = 0;
    std::atomic<bool> swapped{false};
    // Read at the swap on the render thread, as the program reads its frame's.
    QObject::connect(
        &quick, &QQuickWindow::frameSwapped, &app,
        [&] {
            if (swapped.exchange(true)) return;
            took = double(sinceMain.nsecsElapsed()) / 1e9;
            // The script times the process from its launch to this instant, as it does the
            // program up to its line's swap time.
            drawnAt = double(QDateTime::currentMSecsSinceEpoch()) / 1e3;
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    quick.show();
    app.exec();
    std::printf("%.3f %.4f %.1f\n", drawnAt, took, bench::peakRssMb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer sinceMain;
    sinceMain.start();
    if (argc >= 4 && std::strcmp(argv[1], "fill") == 0) return fill(QString::fromLocal8Bit(argv[2]), argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "raw") == 0) return raw(QString::fromLocal8Bit(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "window") == 0) return window(argc, argv, sinceMain);
    std::fprintf(stderr, "usage: %s fill DB OWNER | raw DB | window\n", argv[0]);
    return 2;
}
