#include "velm_rodavuz/screens/chat/bubbles/reaction_chips.h"

#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace velm::app {

ReactionMap parseReactions(const QString& reactionsJson) {
    const QString text = reactionsJson.trimmed();
    if (text.isEmpty() || text == u"{}") return {};
    const QByteArray bytes = text.toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject()) return {};
    const QJsonObject object = doc.object();
    ReactionMap out;
    for (const QString& emoji : core::objectKeysInOrder(bytes)) {
        const QJsonValue users = object.value(emoji);
        if (!users.isArray()) return {};
        QStringList ids;
        for (const QJsonValue& id : users.toArray()) {
            if (!id.isString()) return {};
            ids << id.toString();
        }
        out.emplace_back(emoji, ids);
    }
    return out;
}

QVariantList reactionChips(const ReactionMap& reactions, const std::optional<QString>& currentUserId) {
    QVariantList out;
    for (const auto& [emoji, users] : reactions) {
        if (users.isEmpty()) continue;
        const bool mine = currentUserId && users.contains(*currentUserId);
        out.append(QVariantMap{{"emoji", emoji},
                               {"count", users.size() > 1 ? QString::number(users.size()) : QString()},
                               {"mine", mine},
                               {"editsOwn", mine && users.size() == 1}});
    }
    return out;
}

QStringList quickReactionEmoji() {
    return {QStringLiteral("❤️"), QStringLiteral("👍"), QStringLiteral("👎"), QStringLiteral("😂"),
            QStringLiteral("😮"), QStringLiteral("😢"), QStringLiteral("🙏"), QStringLiteral("🔥"),
            QStringLiteral("🎉"), QStringLiteral("💯"), QStringLiteral("😍")};
}

QStringList reactionPickerEmoji() { return quickReactionEmoji().mid(0, 6); }

}  // namespace velm::app
