/*
 * Turns an owner id into a database file name. tryFrom drops only missing or empty text; the UUID
 * form is tested when the name is built, so an AccountId can exist that chatDatabaseFileName
 * refuses.
 */
#include "velm_chat/database/account_id.h"

#include <QRegularExpression>

namespace velm::chat {

std::optional<AccountId> AccountId::tryFrom(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    return AccountId(*text);
}

// Only the first 64 characters are quoted, which bounds the message.
InvalidAccountId::InvalidAccountId(const QString& owner)
    : std::runtime_error("account id is not a canonical UUID: \"" + owner.left(64).toStdString() + "\"") {}

bool isCanonicalUuid(const QString& text) {
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(text).hasMatch();
}

QString chatDatabaseFileName(const AccountId& account) {
    if (!isCanonicalUuid(account.owner())) throw InvalidAccountId(account.owner());
    return QStringLiteral("velm_chat_") + account.owner() + QStringLiteral(".db");
}

}  // namespace velm::chat
