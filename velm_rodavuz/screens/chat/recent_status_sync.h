#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The quick pull of the delivery marks of the user's own recent messages in the open chat,
// for when realtime events were missed: at most 20 rows still "sending", "sent" or
// "delivered" from the last hour, asked of the server with a 3 s time-out; a status only
// moves forward.
namespace recent_status_sync {

inline constexpr int kMaxRows = 20;
inline constexpr qint64 kWindowSeconds = 3600;
inline constexpr qint64 kServerTimeoutMs = 3000;

// "sending" 0, "sent" 1, "delivered" 2, "read" 3; anything else 0.
int statusRank(const QString& status);
bool shouldUpdateStatus(const QString& local, const QString& server);

struct Hooks {
    // (id, status) of the own rows to check, newest first.
    std::function<std::vector<std::pair<QString, QString>>(const QString& chatId, const QString& ownId)> localRows;
    // The server's status by id; throws on failure or time-out.
    std::function<QCoro::Task<QHash<QString, QString>>(QStringList ids)> serverStatuses;
    std::function<QCoro::Task<>(QString id, QString status)> apply;
};
// The hooks over this thread's session, backend client and the given status writer.
Hooks liveHooks(std::function<QCoro::Task<>(QString id, QString status)> apply);

// Answers how many statuses moved; failures are logged and end the pass.
QCoro::Task<int> run(QString chatId, QString ownId, Hooks hooks);

}  // namespace recent_status_sync
}  // namespace velm::app
