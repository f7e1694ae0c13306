#include "velm_rodavuz/utils/database_initializer.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/database_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app::DatabaseInitializer {

QCoro::Task<> initializeWithUser(QString displayName, QString email, QString userId, QString username) {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (!session || session->account().owner() != userId) {
        const QString bound = session ? QStringLiteral("session bound to ") + session->account().owner()
                                      : QStringLiteral("NO session bound");
        Logger::error(QStringLiteral("[LOCAL_DB] initializeWithUser(") + userId + QStringLiteral(") ran with ") + bound +
                      QStringLiteral(" — SessionController.signIn must run first. Aborting; no rows written."));
        co_return;
    }
    chat::DatabaseService& db = chat::DatabaseService::instance();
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
