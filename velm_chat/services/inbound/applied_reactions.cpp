/*
 * Remembers which reaction ids were handled, in a set for lookup and a list for age order, backed
 * by one preferences entry per user. contains and markApplied both load the stored list on first
 * use. markApplied then changes memory first and rewrites the whole entry.
 */
#include "velm_chat/services/inbound/applied_reactions.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat {

QString AppliedReactions::key(const QString& userId) { return QStringLiteral("applied_reaction_ids_") + userId; }

void AppliedReactions::load(const QString& userId) {
    if (ids_) return;
    // Set before reading, so a missing, malformed or unreadable entry counts as loaded and empty
    // and isn't read again until reset().
    ids_.emplace();
    order_.clear();
    try {
        const auto stored = platform::Preferences::instance().getString(key(userId));
        if (!stored || stored->trimmed().isEmpty()) return;
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
        if (!doc.isArray()) return;
        for (const QJsonValue& v : doc.array()) {
            const QString id = preference_json::textForm(v);
            // Skipping duplicates keeps the set and the list the same size, which eviction in
            // markApplied relies on.
            if (id.isEmpty() || ids_->contains(id)) continue;
            ids_->insert(id);
            order_ << id;
        }
    } catch (...) {
        // Drops a partly read list so that the two containers agree again.
        ids_.emplace();
        order_.clear();
    }
}

bool AppliedReactions::contains(const QString& userId, const QString& reactionId) {
    load(userId);
    return ids_->contains(reactionId);
}

void AppliedReactions::markApplied(const QString& userId, const QString& reactionId) {
    load(userId);
    if (ids_->contains(reactionId)) return;
    ids_->insert(reactionId);
    order_ << reactionId;
    // The id is already in memory here, so a failed write still stops a repeat until reset(). A
    // 401st id evicts the oldest from both containers.
    try {
        while (order_.size() > kMaxIds) ids_->remove(order_.takeFirst());
        const QJsonArray list = QJsonArray::fromStringList(order_);
        platform::Preferences::instance().setString(key(userId),
                                                    QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    } catch (...) {
        Logger::warning(QStringLiteral("markReactionApplied: ") + core::currentExceptionText());
    }
}

// Clears memory only; the stored entry stays and is read again on the next use.
void AppliedReactions::reset() {
    ids_.reset();
    order_.clear();
}

}  // namespace velm::chat
