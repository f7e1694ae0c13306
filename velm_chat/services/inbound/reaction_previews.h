#pragma once

#include "core/date_time.h"
#include "velm_chat/services/data/reactions.h"

#include <QJsonValue>
#include <QString>

#include <optional>

namespace velm::chat {

class DatabaseService;
struct Message;

// The chat-list line a reaction leaves, its restore when a reaction is withdrawn, and the
// reading and comparing of reaction maps.
class ReactionPreviews {
public:
    explicit ReactionPreviews(DatabaseService& data) : data_(data) {}

    // An empty emoji is a removal. Never throws.
    void updateChatPreviewForReaction(const QString& conversationId, const QString& emoji, const QString& parentId,
                                      const QString& reactionId, const core::DateTime& time,
                                      const QString& reactingUserId, const std::optional<QString>& ownUserId);
    // The newest real message's preview, "No messages yet" without one. Never throws.
    void restoreChatPreviewFromLatestRealMessage(const QString& conversationId);

    static QString previewSnippetForMessage(const Message& message);
    static QString mediaTypeDisplayText(const QString& type);
    static ReactionMap parseReactionsMapFromServer(const QJsonValue& value);
    static ReactionMap parseReactions(const QString& stored);
    static bool reactionMapsEqual(const ReactionMap& a, const ReactionMap& b);

private:
    DatabaseService& data_;
};

}  // namespace velm::chat
