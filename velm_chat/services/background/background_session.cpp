/*
 * Picks the chat database a background context works on. One function goes by the account stored
 * on disk, the other by the user the thread's backend client holds, replacing an installed session
 * that belongs to someone else. Both answer null when there is no account to go by.
 */
#include "velm_chat/services/background/background_session.h"

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::background_session {

QCoro::Task<std::shared_ptr<ChatSession>> installSessionForIsolate(QString label) {
    auto reading = AccountStore::read();
    const std::optional<AccountId> account = co_await std::move(reading);
    if (!account) {
        Logger::warning(QStringLiteral("[DB_SESSION][") + label + QStringLiteral("] signed out — no session installed"));
        co_return std::shared_ptr<ChatSession>();
    }
    auto installing = ChatSession::install(*account, SessionOwner::isolate, label);
    std::shared_ptr<ChatSession> session = co_await std::move(installing);
    co_return session;
}

QCoro::Task<std::shared_ptr<ChatSession>> sessionOfSignedInClient(QString label) {
    const std::optional<QString> userId = threadClientUserId();
    // With no user in the client, an installed session is left as it is.
    if (!userId) co_return std::shared_ptr<ChatSession>();
    std::shared_ptr<ChatSession> session = ChatSession::current();
    if (session && session->account().owner() == *userId) co_return session;
    Logger::warning(QStringLiteral("[DB_SESSION][") + label +
                    QStringLiteral("] the signed-in client is another account than the installed session — "
                                   "switching to its own database"));
    // This coroutine's own reference goes first, so that it does not keep the old session alive
    // through the uninstall and the new install.
    session.reset();
    co_await ChatSession::uninstall();
    auto installing = ChatSession::install(AccountId(*userId), SessionOwner::isolate, label);
    session = co_await std::move(installing);
    co_return session;
}

}  // namespace velm::chat::background_session
