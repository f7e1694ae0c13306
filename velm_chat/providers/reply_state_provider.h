#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <optional>

namespace velm::chat {

// The message being replied to, in which conversation, under which sender name.
struct ReplyState {
    std::optional<Message> replyingTo;
    std::optional<QString> conversationId;
    std::optional<QString> senderLabel;

    // The quote shown above the composer, by the message's type.
    std::optional<QString> replyPreviewText() const;
    // The picture of the quote: the resolved file of an image, sticker or video thumbnail,
    // or the web address of a GIF's preview.
    std::optional<QString> mediaPath() const;
    // At most 100 UTF-16 units: longer texts keep their characters within the first 97
    // and end in "...".
    static QString truncate(const QString& text);
};

class ReplyStateNotifier final : public core::StateNotifier<ReplyState> {
public:
    ReplyStateNotifier() : StateNotifier(ReplyState{}) {}
    void setReplyingTo(const Message& message, const QString& conversationId, const QString& senderLabel);
    void clearReply();
};

extern const core::NotifierProvider<ReplyStateNotifier> replyStateNotifierProvider;

}  // namespace velm::chat
