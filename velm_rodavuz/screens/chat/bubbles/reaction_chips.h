#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <utility>
#include <vector>

namespace velm::app {

// A row's reactions: emoji → the ids of who reacted, in the order the stored text names
// them. Empty text, "{}" and anything malformed read as none.
using ReactionMap = std::vector<std::pair<QString, QStringList>>;
ReactionMap parseReactions(const QString& reactionsJson);

// The chips under a bubble: one per emoji with someone on it, in map order, as
// {"emoji", "count" (shown only above 1), "mine", "editsOwn" (the user alone on it)}.
QVariantList reactionChips(const ReactionMap& reactions, const std::optional<QString>& currentUserId);

// The fixed emoji sets: the context menu's quick row and the small edit picker.
QStringList quickReactionEmoji();
QStringList reactionPickerEmoji();
inline const QString kDoubleTapReaction = QStringLiteral("👍");

}  // namespace velm::app
