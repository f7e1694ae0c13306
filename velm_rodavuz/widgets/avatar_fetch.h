#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class TransferFacility;
}

namespace velm::app {

// One picture's GET: the body streams to a scratch file and the reading stops once it passes
// the cap, and the whole request gives up after the time-out of the installed clock, so a
// stalled or endless server neither holds a load open nor fills memory.
struct AvatarFetch {
    static constexpr qint64 kMaxBytes = 5 * 1024 * 1024;
    static constexpr qint64 kTimeoutMs = 30000;

    // The body; throws std::runtime_error for a refusal, an over-size body or the time-out.
    static QCoro::Task<QByteArray> get(chat::TransferFacility& facility, QString url,
                                       QList<QPair<QByteArray, QByteArray>> headers, QString scratchDirectory);
};

}  // namespace velm::app
