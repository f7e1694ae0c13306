#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/media_group_context.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// The merged, ordered list of the open conversation: what the list draws and what the
// anchor, the divider and the jumps look up.
struct ChatRenderModel {
    std::vector<chat::Message> messages;  // newest (largest sequence number) first
    std::vector<DisplayItem> displayItems;
    QHash<QString, int> indexById;             // first position in messages
    QHash<QString, chat::Message> storedById;  // stored rows only
    // Captions of the optimistic image and video copies, by message id.
    QHash<QString, QString> pendingMediaCaptions;

    // The display index of the item holding the message, or -1.
    int displayIndexOf(const QString& messageId) const;
};

// The stored rows of the window and the optimistic copies no stored row confirms yet.
// Only copies of this conversation are shown: the pending list serves every open screen.
// With a frozen snapshot the list keeps the snapshot's messages (refreshed by id) and
// leaves out everything newer until the snapshot is dropped. Reactions are never rows.
ChatRenderModel buildChatRenderModel(const std::vector<chat::Message>& stored,
                                     const std::vector<chat::Message>& unconfirmedPending,
                                     const std::optional<QString>& conversationId, const std::optional<QString>& peerId,
                                     const std::optional<std::vector<chat::Message>>& frozen = std::nullopt);

// The captions of optimistic image and video copies, by id: each whose content is not
// blank, as it is written.
QHash<QString, QString> pendingMediaCaptions(const std::vector<chat::Message>& pending);

// Whether an optimistic copy belongs to the conversation: its id, or a temporary id this
// screen made for its peer before the conversation existed.
bool pendingBelongsTo(const chat::Message& pending, const std::optional<QString>& conversationId,
                      const std::optional<QString>& peerId);

}  // namespace velm::app
