/*
 * Picks a presentable name for a person from up to three optional strings, passing over those that
 * are absent, blank or shaped like a UUID.
 */
#include "velm_chat/services/friendship/user_labels.h"

#include <QRegularExpression>

namespace velm::chat::user_labels {

bool looksLikeOpaqueUserId(const QString& text) {
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return uuid.match(text.trimmed()).hasMatch();
}

std::optional<QString> resolveRenderableUserLabel(const std::optional<QString>& displayName,
                                                  const std::optional<QString>& username,
                                                  const std::optional<QString>& nickname) {
    // The array order is the precedence: with nickname "  " and display name "Ann ", the blank one
    // is skipped and "Ann" comes back trimmed.
    for (const auto* candidate : {&nickname, &displayName, &username}) {
        if (!*candidate) continue;
        const QString text = (*candidate)->trimmed();
        if (!text.isEmpty() && !looksLikeOpaqueUserId(text)) return text;
    }
    return std::nullopt;
}

}  // namespace velm::chat::user_labels
