/*
 * Holds the copies of messages being sent and merges them with the stored rows. An edit publishes
 * a new list through setState rather than changing the current one in place. combineWithDbMessages
 * is the merging path: getConfirmedPendingIds tells it which copies the stored rows account for,
 * the others go after those rows, and the confirmed ids wait in removalDue_ for a zero-delay timer
 * that removes them.
 */
#include "velm_chat/providers/pending_messages_provider.h"

#include "velm_chat/utils/logger.h"

#include <cstdlib>

namespace velm::chat {

namespace {

const QString kFailed = QStringLiteral("failed");

// Absent content stays distinct from empty content, so a message without content never matches one
// whose content trims to nothing.
std::optional<QString> trimmed(const std::optional<QString>& content) {
    if (!content) return std::nullopt;
    return content->trimmed();
}

bool contentMatches(const Message& stored, const Message& pending) {
    if (stored.senderId != pending.senderId || stored.type != pending.type) return false;
    if (trimmed(stored.content) != trimmed(pending.content)) return false;
    // Whole seconds apart, fractions dropped: 29.9 s matches, 30.0 s does not.
    const qint64 apart = std::llabs(stored.createdAt.microsecondsSinceEpoch() - pending.createdAt.microsecondsSinceEpoch());
    return apart / 1000000 < PendingMessages::kContentMatchSeconds;
}

}  // namespace

// Works on a copy of the list and changes every entry with this id, without stopping at the first.
template <typename F>
void PendingMessages::replaceWhere(const QString& messageId, F change) {
    std::vector<Message> next = *state();
    for (auto& m : next) {
        if (m.id == messageId) change(m);
    }
    setState(core::makeSharedList(std::move(next)));
}

void PendingMessages::addPendingMessage(const Message& message) {
    std::vector<Message> next = *state();
    next.push_back(message);
    setState(core::makeSharedList(std::move(next)));
}

// The failed status also shuts the copy out of content matching in getConfirmedPendingIds, so from
// then on only a stored row with its own id confirms it.
void PendingMessages::markAsFailed(const QString& messageId, const QString& error) {
    replaceWhere(messageId, [&error](Message& m) {
        m.status = kFailed;
        m.failureReason = error;
    });
    Logger::error(QStringLiteral("Message ") + messageId + QStringLiteral(" marked as failed: ") + error);
}

void PendingMessages::updateMessageStatus(const QString& messageId) {
    replaceWhere(messageId, [](Message& m) { m.status = QStringLiteral("sent"); });
    Logger::info(QStringLiteral("Updated status for message ") + messageId + QStringLiteral(" to sent"));
}

void PendingMessages::updateMessageConversationId(const QString& messageId, const QString& conversationId) {
    replaceWhere(messageId, [&conversationId](Message& m) { m.conversationId = conversationId; });
    Logger::info(QStringLiteral("Updated conversation ID for message ") + messageId + QStringLiteral(" to ") +
                 conversationId);
}

void PendingMessages::removePendingMessages(const QStringList& ids) {
    const QSet<QString> drop(ids.begin(), ids.end());
    std::vector<Message> next;
    for (const auto& m : *state()) {
        if (!drop.contains(m.id)) next.push_back(m);
    }
    setState(core::makeSharedList(std::move(next)));
}

void PendingMessages::clearAll() { setState(core::emptySharedList<Message>()); }

void PendingMessages::removeWhere(const std::function<bool(const Message&)>& drop) {
    std::vector<Message> next;
    for (const auto& m : *state()) {
        if (!drop(m)) next.push_back(m);
    }
    setState(core::makeSharedList(std::move(next)));
}

QStringList PendingMessages::getConfirmedPendingIds(const std::vector<Message>& stored) const {
    const auto& pending = *state();
    QSet<QString> storedIds;
    for (const auto& m : stored) storedIds.insert(m.id);
    // A stored row that carries a pending id is that message's own row: it confirms no other.
    QSet<QString> pendingIds;
    for (const auto& p : pending) pendingIds.insert(p.id);
    // Marks the stored rows that can no longer confirm by content. With two pending "ok" and one
    // matching stored row under another id, the first pending takes the row and the second stays
    // pending.
    std::vector<bool> taken(stored.size(), false);
    for (size_t i = 0; i < stored.size(); ++i) taken[i] = pendingIds.contains(stored[i].id);

    QStringList confirmed;
    for (const auto& p : pending) {
        if (storedIds.contains(p.id)) {
            Logger::debug(QStringLiteral("Pending message confirmed by ID match: ") + p.id);
            confirmed.push_back(p.id);
            continue;
        }
        // A failed send has no stored row of its own: a look-alike must not hide its failure.
        if (p.status == kFailed) continue;
        // Takes the first free match in stored order, not the one nearest in time.
        for (size_t i = 0; i < stored.size(); ++i) {
            if (taken[i] || !contentMatches(stored[i], p)) continue;
            taken[i] = true;
            Logger::debug(QStringLiteral("Pending message confirmed by content match: ") + p.content.value_or(QString()));
            confirmed.push_back(p.id);
            break;
        }
    }
    return confirmed;
}

std::vector<Message> PendingMessages::combineWithDbMessages(const std::vector<Message>& stored) {
    std::vector<Message> out = stored;
    const QStringList confirmed = getConfirmedPendingIds(stored);
    const QSet<QString> confirmedSet(confirmed.begin(), confirmed.end());
    for (const auto& p : *state()) {
        if (!confirmedSet.contains(p.id)) out.push_back(p);
    }
    if (!confirmed.isEmpty()) {
        // Calls made before the timer fires add their ids to the same set, so one timer serves
        // them all.
        removalDue_.unite(confirmedSet);
        if (!removal_.isActive()) {
            removal_ = core::clock().singleShot(0, [this]() {
                const QStringList ids(removalDue_.begin(), removalDue_.end());
                // Emptied before the removal is published: ids added by a listener that merges
                // again during that announcement would otherwise be wiped.
                removalDue_.clear();
                // The notifier may have been disposed between the merge and this turn, and then
                // its state must not be set.
                if (mounted()) removePendingMessages(ids);
            });
        }
    }
    return out;
}

const core::NotifierProvider<PendingMessages> pendingMessagesProvider(
    [](const core::ProviderRef&) { return std::make_shared<PendingMessages>(); }, core::Lifetime::autoDispose);

}  // namespace velm::chat
