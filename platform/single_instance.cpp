/*
 * The first process of a user holds a file lock and answers on a local socket; a later one sends
 * it a single text line there and learns whether it was heard. listen() works only while acquire()
 * holds the lock, because it deletes the socket file it finds. A start that did not get the lock
 * uses handOver(), which polls for the socket, connects and waits for the answer. requestFor()
 * writes the line and requestOf() parses it, so the two must change together. The waits are
 * coroutines on a shared completer that the socket's signals and a timer complete.
 */
#include "platform/single_instance.h"

#include "core/clock.h"
#include "core/completer.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velm::platform {

namespace {
constexpr char kActivate[] = "activate";
constexpr char kShare[] = "share";
constexpr char kAnswer[] = "ok\n";

// "activate", or "share " + the base64 of a JSON array of the items' texts; then, when the
// start carried one, " " + the base64 of the desktop's activation token; one line.
QByteArray requestFor(const QStringList& shared, const QString& token) {
    QByteArray line = kActivate;
    if (!shared.isEmpty()) {
        QJsonArray items;
        for (const QString& item : shared) items.append(item);
        line = QByteArray(kShare) + ' ' + QJsonDocument(items).toJson(QJsonDocument::Compact).toBase64();
    }
    // Base64 holds neither spaces nor newlines, so the words split cleanly whatever the texts
    // contain. With no items and the token "abc" the line is "activate YWJj".
    if (!token.isEmpty()) line += ' ' + token.toUtf8().toBase64();
    return line + '\n';
}

std::optional<QByteArray> decoded(const QByteArray& base64) {
    // Strict decoding: one character outside the alphabet fails the word. An empty word fails too,
    // so "activate" followed by a lone space is refused.
    auto result = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.isEmpty()) return std::nullopt;
    return result.decoded;
}

// The items (none for "activate") and the token of a request line; nothing for a line that
// is neither.
std::optional<SingleInstance::Request> requestOf(const QByteArray& line) {
    // A line that was cut at the size bound has lost its newline and is refused here.
    if (!line.endsWith('\n')) return std::nullopt;
    const QList<QByteArray> words = line.chopped(1).split(' ');
    SingleInstance::Request request;
    // The index where a token may stand: 1 after "activate", 2 after "share" and its items. The
    // word count must equal next (no token) or next + 1.
    qsizetype next = 1;
    // A "share" without a second word fails this test and is then refused by the branch below.
    if (words[0] == kShare && words.size() >= 2) {
        const auto items = decoded(words[1]);
        if (!items) return std::nullopt;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*items, &error);
        if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
        for (const QJsonValue& value : document.array()) {
            // One wrong element refuses the whole request, so a list is never shared in part.
            if (!value.isString()) return std::nullopt;
            request.items << value.toString();
        }
        next = 2;
    } else if (words[0] != kActivate) {
        return std::nullopt;
    }
    if (words.size() == next + 1) {
        const auto token = decoded(words[next]);
        if (!token) return std::nullopt;
        request.token = QString::fromUtf8(*token);
    } else if (words.size() != next) {
        return std::nullopt;
    }
    return request;
}

QString defaultFolder() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Both processes must arrive at the same folder, or they lock different files and never meet.
    if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
    return QDir::tempPath();
}

// Connects once; true when the running instance's socket accepted the connection. A
// connection that neither succeeds nor fails within limitMs counts as not found.
QCoro::Task<bool> connectOnce(QLocalSocket* socket, QString path, qint64 limitMs) {
    auto done = std::make_shared<core::Completer<bool>>();
    QObject::connect(socket, &QLocalSocket::connected, socket, [done]() { done->complete(true); });
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket, [done](QLocalSocket::LocalSocketError) {
        done->complete(false);
    });
    socket->connectToServer(path);
    // A local connect can finish inside connectToServer(), before the coroutine starts to wait.
    if (socket->state() == QLocalSocket::ConnectedState) done->complete(true);
    core::TimerHandle limit = core::clock().singleShot(limitMs, [done]() { done->complete(false); });
    bool ok = co_await done->wait();
    // Drops the signal handlers, not the link: the socket stays connected for probe(), which
    // attaches its own.
    socket->disconnect();
    co_return ok;
}

// Sends the request and waits at most limitMs for the answer line.
QCoro::Task<bool> probe(QLocalSocket* socket, QByteArray request, qint64 limitMs) {
    auto done = std::make_shared<core::Completer<bool>>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, done]() {
        // Half a line stays in the buffer until more arrives. A full line other than the answer is
        // dropped and the wait goes on.
        if (socket->canReadLine() && socket->readLine() == kAnswer) done->complete(true);
    });
    // The running instance hangs up on a request it refuses, which ends the wait before the limit.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [done]() { done->complete(false); });
    core::TimerHandle limit = core::clock().singleShot(limitMs, [done]() { done->complete(false); });
    socket->write(request);
    socket->flush();
    bool ok = co_await done->wait();
    socket->disconnect();
    co_return ok;
}
}  // namespace

SingleInstance::SingleInstance(QString name, QString runtimeFolder, QObject* parent)
    : QObject(parent), name_(std::move(name)), folder_(runtimeFolder.isEmpty() ? defaultFolder() : runtimeFolder) {}

SingleInstance::~SingleInstance() {
    // The server goes before the lock. Once the lock is free another start may listen on the same
    // path, and closing afterwards could remove its socket file.
    if (server_) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::lockPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock"); }
QString SingleInstance::socketPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".sock"); }

bool SingleInstance::acquire() {
    // A second open of the file would conflict with the lock this object already holds, since
    // flock() locks belong to the open file, not to the process.
    if (lockFd_ >= 0) return true;
    QByteArray path = QFile::encodeName(lockPath());
    // Close-on-exec keeps a started child program from inheriting the descriptor and holding the
    // lock after this process has ended.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Without a lock file the start goes on unprotected, as if it were the only one.
    if (fd < 0) return true;
    // Non-blocking, so a later start learns at once that it is not the first. The file itself is
    // never deleted; only the lock on it counts.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

bool SingleInstance::listen() {
    // Without the lock the socket file below could belong to a live instance, and removing it
    // would cut that one off.
    if (lockFd_ < 0) return false;
    // The lock is ours, so a socket file left behind is a crashed instance's.
    QLocalServer::removeServer(socketPath());
    server_ = std::make_unique<QLocalServer>();
    // Set before listen(), which creates the socket file with these access rights.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) return false;
    connect(server_.get(), &QLocalServer::newConnection, this, [this]() {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client]() {
                // readyRead may bring only part of a line; it stays buffered until the newline is
                // there.
                if (!client->canReadLine()) {
                    // Another process of the user may write anything: a line never ends
                    // past the bound.
                    if (client->bytesAvailable() > kMaxRequestBytes) {
                        qWarning().noquote() << "SINGLE_INSTANCE: refused a hand-over longer than" << kMaxRequestBytes
                                             << "bytes";
                        client->abort();
                    }
                    return;
                }
                // A longer line that arrives in one piece is cut here, loses its newline and is
                // refused by requestOf().
                const std::optional<Request> request = requestOf(client->readLine(kMaxRequestBytes + 1));
                if (!request) {
                    qWarning().noquote() << "SINGLE_INSTANCE: refused a hand-over it does not understand";
                    client->disconnectFromServer();
                    return;
                }
                // The answer leaves before the signals are emitted: connected slots may run inside
                // the emits, and the sender waits only kProbeTimeoutMs.
                client->write(kAnswer);
                client->flush();
                Q_EMIT activationRequested(request->token);
                if (!request->items.isEmpty()) Q_EMIT shareRequested(request->items);
            });
        }
    });
    return true;
}

QCoro::Task<bool> SingleInstance::activateRunningInstance() { return handOver(QStringList()); }

QCoro::Task<bool> SingleInstance::handOver(QStringList shared, QString token) {
    const qsizetype given = shared.size();
    QByteArray request = requestFor(shared, token);
    // Items are dropped from the end until the line fits. Base64 turns 3 bytes into 4, so about
    // 786,000 bytes of JSON fit. If even the first item is too long, the request shrinks to a
    // plain "activate".
    while (request.size() > kMaxRequestBytes && !shared.isEmpty()) {
        shared.removeLast();
        request = requestFor(shared, token);
    }
    if (shared.size() < given)
        qWarning().noquote() << "SINGLE_INSTANCE:" << given - shared.size() << "shared item(s) did not fit the hand-over";
    const QString path = socketPath();
    const qint64 deadline = core::clock().monotonicMs() + kSearchDeadlineMs;
    while (true) {
        QLocalSocket socket;
        // Even the last attempt gets a full poll interval. With 30 ms left after a failure the
        // loop sleeps 50 ms, finds the deadline 20 ms past, tries once more for up to 50 ms and
        // then gives up.
        qint64 left = std::max<qint64>(deadline - core::clock().monotonicMs(), kPollIntervalMs);
        bool found = co_await connectOnce(&socket, path, left);
        if (found) {
            // The first accepted connection decides: an instance that accepts but does not answer
            // is not tried again.
            bool answered = co_await probe(&socket, request, kProbeTimeoutMs);
            socket.abort();
            co_return answered;
        }
        if (deadline - core::clock().monotonicMs() <= 0) co_return false;
        co_await core::sleep(kPollIntervalMs);
    }
}

}  // namespace velm::platform
