#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <optional>
#include <vector>

namespace velm::app {

// One row of the message list: a single message, or a run of one sender's images and
// videos drawn together (in the order of the list it came from, newest first).
struct DisplayItem {
    std::vector<chat::Message> messages;
    bool grouped = false;

    // The single message, or the last of a run (with newest first, its oldest).
    const chat::Message& primaryMessage() const { return messages.back(); }
    bool contains(const QString& messageId) const;
};

// Runs of images and videos of one sender, not view-once, each created within this many
// whole seconds of its neighbour, share one row.
inline constexpr qint64 kMediaGroupSeconds = 5;

// Where a message stands in its run, in the order of the list it was found in.
enum class MediaGroupPosition { first, middle, last };

// The place of the message at index of messages inside its run of groupable neighbours;
// none for other kinds, view-once media and media without a groupable neighbour.
std::optional<MediaGroupPosition> getMediaGroupPosition(const chat::Message& message, int index,
                                                        const std::vector<chat::Message>& messages);

// Display items of the messages in their order; a repeated id keeps its first message.
// Every message stands in exactly one item, and a run holds at least two.
std::vector<DisplayItem> buildDisplayItems(const std::vector<chat::Message>& messages);

}  // namespace velm::app
