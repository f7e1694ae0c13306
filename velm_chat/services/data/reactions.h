#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace velm::chat {

class DatabaseService;

// The reactions of a message as stored: emoji -> the users who reacted, both in the order
// they were added.
using ReactionMap = std::vector<std::pair<QString, QStringList>>;

// A reaction that arrived before its target message. An empty emoji withdraws the
// sender's reaction.
struct PendingReaction {
    QString emoji;
    QString senderId;
    std::optional<QString> reactionMessageId{};
    std::optional<QString> createdAt{};  // the reaction message's server time, ISO-8601
    // The conversation the reaction was posted in: it applies only to a target of the same
    // one. Entries queued before this was kept have none.
    std::optional<QString> conversationId{};

    bool operator==(const PendingReaction&) const = default;
};

// The reactions column of stored messages, the reactions waiting for their target (in
// memory for this thread context and in "pending_reactions_v1" for every context) and the
// queue of reaction messages whose ingest must be retried. Nothing here throws: failures
// are logged. Each edit reads and writes its row in one transaction, and each change of a
// preference queue is one locked update, so concurrent edits never lose each other's.
class Reactions {
public:
    // True when the user was not yet listed under the emoji. A user holds one emoji per
    // message: reacting with another moves them.
    bool addReactionLocally(const QString& messageId, const QString& emoji, const QString& userId);
    void removeReactionLocally(const QString& messageId, const QString& emoji, const QString& userId);
    void removeAllReactionsByUser(const QString& messageId, const QString& userId);
    // Adopts the server's reactions as they are.
    void updateMessageReactions(const QString& messageId, const ReactionMap& reactions);

    void queuePendingReaction(const QString& targetMessageId, const QString& emoji, const QString& senderId,
                              const std::optional<QString>& createdAt, const QString& reactionMessageId,
                              const std::optional<QString>& conversationId = std::nullopt);
    // After the target's first insertion: its waiting reactions, in creation order; those
    // posted in another conversation than the target's are dropped.
    void applyPendingReactions(const QString& targetMessageId);

    // Oldest first, no repeats, at most 80.
    void enqueueFailedReactionIngest(const QString& reactionMessageId);
    // Empties the queue.
    QStringList takeAllFailedReactionIngestIds();

    // The stored form: compact JSON with the keys in their order.
    static QString reactionsJson(const ReactionMap& reactions);

protected:
    ~Reactions() = default;

private:
    DatabaseService& service();
    ReactionMap parseReactionsJson(const QString& json);
    // Reads and changes a row's reactions in one transaction; false without the row.
    template <typename Edit>
    bool editReactions(const QString& messageId, Edit edit);

    QHash<QString, std::vector<PendingReaction>> pending_;  // target message id -> entries
};

}  // namespace velm::chat
