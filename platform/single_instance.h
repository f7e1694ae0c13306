#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include <qcoro/qcorotask.h>

class QLocalServer;

namespace velm::platform {

// One running program per user. The marker is an exclusive lock on a file in the runtime
// folder ($XDG_RUNTIME_DIR), held until the process ends; the first instance also listens
// on a local socket beside it, over which a later start asks it to come to the front and
// hands over what it was asked to share.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kPollIntervalMs = 50;
    static constexpr qint64 kSearchDeadlineMs = 2000;
    static constexpr qint64 kProbeTimeoutMs = 1000;
    // The longest request line the running instance reads; a longer one is refused.
    static constexpr qint64 kMaxRequestBytes = 1024 * 1024;

    // What a later start asks for.
    struct Request {
        QStringList items;
        QString token;
    };

    // runtimeFolder empty: $XDG_RUNTIME_DIR, or the temporary folder when it is not set.
    explicit SingleInstance(QString name, QString runtimeFolder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the marker; false only when another process holds it. When the lock file
    // cannot be opened the start goes on unprotected (true, and isProtected() is false).
    bool acquire();
    bool isProtected() const { return lockFd_ >= 0; }
    // The first instance answers hand-over requests from now on.
    bool listen();

    // The hand-over of a later start: looks for the running instance at once and every
    // 50 ms for at most 2000 ms, then asks it to come to the front and waits at most
    // 1000 ms for its answer. True when it answered; a missing or hung instance gives false.
    QCoro::Task<bool> activateRunningInstance();
    // The same, handing over the shared items too (none: only "activate") and the desktop's
    // activation token of this start (empty: none). Items that do not fit into one request
    // are left out.
    QCoro::Task<bool> handOver(QStringList shared, QString token = {});

    QString socketPath() const;
    QString lockPath() const;

Q_SIGNALS:
    // A later start asked this instance to show its window, with the desktop's activation
    // token of that start (empty when it carried none).
    void activationRequested(const QString& token);
    // A later start handed over shared items (after activationRequested).
    void shareRequested(const QStringList& items);

private:
    QString name_;
    QString folder_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace velm::platform
