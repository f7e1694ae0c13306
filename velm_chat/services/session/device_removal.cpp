/*
 * Passes the news that an account lost this device to one installed handler. report() drops
 * repeats for an account until reset(), and keeps the id as pending when no handler is there yet,
 * for setHandler() to deliver.
 */
#include "velm_chat/services/session/device_removal.h"

#include "core/thread_context.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

namespace velm::chat::device_removal {

namespace {
struct State {
    std::function<void(QString)> handler;
    QSet<QString> reported;
    QString pending;
};
// Each thread its own: a background context's refresh does not stop the main one.
State& state() { return core::ThreadContext::local<State>(); }
}  // namespace

bool isRemovalRefusal(const QString& errorText) {
    return errorText.contains(QLatin1String("velm_code=device_removed"));
}

void setHandler(std::function<void(QString userId)> handler) {
    State& s = state();
    s.handler = std::move(handler);
    if (!s.handler || s.pending.isEmpty()) return;
    // Copied and cleared before the call, so a handler that comes back into this code does not
    // find the same id still pending.
    const QString userId = s.pending;
    s.pending.clear();
    s.handler(userId);
}

void report(const QString& userId) {
    State& s = state();
    if (userId.isEmpty() || s.reported.contains(userId)) return;
    // Marked before the handler runs, so a report of the same account made from inside it stops at
    // the check above.
    s.reported.insert(userId);
    Logger::warning(QStringLiteral("DEVREG: this device was removed from the account of ") + userId +
                    QStringLiteral(" — ending its session here"));
    if (s.handler) {
        s.handler(userId);
    } else {
        s.pending = userId;
    }
}

void reset() {
    State& s = state();
    // The handler stays installed, so a new removal after a fresh sign-in is told again.
    s.reported.clear();
    s.pending.clear();
}

}  // namespace velm::chat::device_removal
