#include "velm_rodavuz/utils/database_initializer.h"

#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app::DatabaseInitializer {

namespace {

// The installed session when it is the user's; this step writes into no other account.
std::shared_ptr<chat::ChatSession> sessionOf(const QString& userId) {
    std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!session || session->account().owner() != userId) return nullptr;
    return session;
}

bool boundTo(const QString& userId) { return sessionOf(userId) != nullptr; }

// What is bound instead of the user's session, for the line that says nothing was written.
QString boundText() {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    return session ? QStringLiteral("session bound to ") + session->account().owner() : QStringLiteral("NO session bound");
}

// The root state binds the account's database on the same sign-in that brings the routing
// here, a few milliseconds later at most; wait for it a while rather than give up at once.
QCoro::Task<> awaitBinding(QString userId) {
    const qint64 deadline = core::clock().monotonicMs() + kBindingWaitMs;
    while (!boundTo(userId) && core::clock().monotonicMs() < deadline) co_await core::sleep(kBindingPollMs);
}

}  // namespace

QCoro::Task<> initializeWithUser(QString displayName, QString email, QString userId, QString username) {
    co_await awaitBinding(userId);
    const std::shared_ptr<chat::ChatSession> session = sessionOf(userId);
    if (!session) {
        Logger::error(QStringLiteral("[LOCAL_DB] initializeWithUser(") + userId + QStringLiteral(") ran with ") + boundText() +
                      QStringLiteral(" — SessionController.signIn must run first. Aborting; no rows written."));
        co_return;
    }
    chat::DatabaseService& db = chat::DatabaseService::of(session);
    const auto current = db.getCurrentUser();
    if (current && current->id == userId) {
        Logger::info(QStringLiteral("[LOCAL_DB] Per-user database for ") + userId + QStringLiteral(" already initialized"));
        co_return;
    }
    if (current) {
        Logger::warning(QStringLiteral("[LOCAL_DB] Per-user file for ") + userId + QStringLiteral(" unexpectedly held ") +
                        current->id + QStringLiteral(" — rewriting current-user marker WITHOUT deleting any data."));
    } else {
        Logger::info(QStringLiteral("[LOCAL_DB] Writing the current-user marker for ") + userId);
    }
    db.initializeCurrentUser(displayName, email, userId, username);
}

}  // namespace velm::app::DatabaseInitializer
