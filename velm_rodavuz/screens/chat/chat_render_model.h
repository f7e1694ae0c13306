#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// One row of the message list: a single message, or a run of one sender's images and
// videos drawn together (newest first).
struct DisplayItem {
    std::vector<chat::Message> messages;
    bool grouped = false;

    // The single message, or the oldest of a run.
    const chat::Message& primaryMessage() const { return messages.back(); }
    bool contains(const QString& messageId) const;
};

// Runs of images and videos of one sender, not view-once, each created within this many
// seconds of its neighbour, share one row.
inline constexpr qint64 kMediaGroupSeconds = 5;

// Display items of messages ordered newest first; a repeated id keeps its first message.
std::vector<DisplayItem> buildDisplayItems(const std::vector<chat::Message>& newestFirst);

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
