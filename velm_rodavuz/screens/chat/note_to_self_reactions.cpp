#include "velm_rodavuz/screens/chat/note_to_self_reactions.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/reaction_previews.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app::note_to_self_reactions {

bool toggle(const QString& messageId, const QString& emoji, const QString& userId) {
    chat::DatabaseService& db = chat::DatabaseService::instance();
    Logger::info(QStringLiteral("NTS_REACT: tap msg=") + messageId + QStringLiteral(" emoji=") + emoji +
                 QStringLiteral(" uid=") + userId);
    const std::optional<chat::Message> message = db.getMessageById(messageId);
    if (!message) {
        Logger::warning(QStringLiteral("NTS_REACT: DB message NOT FOUND for ") + messageId);
        return false;
    }
    Logger::info(QStringLiteral("NTS_REACT: before write reactions=") + message->reactions);
    bool holdsIt = false;
    for (const auto& [held, users] : chat::ReactionPreviews::parseReactions(message->reactions))
        if (held == emoji) holdsIt = users.contains(userId);
    Logger::info(QStringLiteral("NTS_REACT: hasThisEmoji=") + QVariant(holdsIt).toString() + QStringLiteral(" -> ") +
                 (holdsIt ? QStringLiteral("REMOVE") : QStringLiteral("ADD")));
    if (holdsIt) db.removeAllReactionsByUser(messageId, userId);
    else db.addReactionLocally(messageId, emoji, userId);
    if (const auto after = db.getMessageById(messageId))
        Logger::info(QStringLiteral("NTS_REACT: after write DB reactions=") + after->reactions);
    return true;
}

}  // namespace velm::app::note_to_self_reactions
