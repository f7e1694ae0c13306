#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;

// The one-shot upkeep after an account's database is bound: once per account per thread
// context, never twice at once, and cut short when the session changes under it.
class SessionMaintenance {
public:
    using SeedCallback = std::function<QCoro::Task<>()>;

    // Runs every step in order, or skips those after a session change; never fails.
    static QCoro::Task<> run(std::shared_ptr<ChatSession> session, SeedCallback seedBundledPacks);
    // Forgets which accounts were maintained and the run in progress.
    static void resetForSignOut();

private:
    static QCoro::Task<> detectStrandedData(QString ownerId);
};

}  // namespace velm::chat
