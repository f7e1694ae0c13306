#pragma once

#include <QString>

#include <optional>

namespace velm::chat::user_labels {

// Whether the text looks like a user id (a UUID) rather than a name.
bool looksLikeOpaqueUserId(const QString& text);

// The name to show for a person: the nickname, else the display name, else the username,
// each only when not blank and not an id; none when nothing usable is known.
std::optional<QString> resolveRenderableUserLabel(const std::optional<QString>& displayName,
                                                  const std::optional<QString>& username,
                                                  const std::optional<QString>& nickname = std::nullopt);

}  // namespace velm::chat::user_labels
