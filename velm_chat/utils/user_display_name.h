#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// The one rule for the name shown for a person: a raw account identifier is never shown.
namespace user_display_name {

// The first of nickname, display name and username that is not blank and does not look
// like an identifier, trimmed; none when no candidate qualifies.
std::optional<QString> resolveRenderableUserLabel(const std::optional<QString>& displayName,
                                                  const std::optional<QString>& username,
                                                  const std::optional<QString>& nickname = std::nullopt);
// True for a blank text, only ASCII digits, the 8-4-4-4-12 shape of a UUID, or 24 or more
// characters of letters, digits, "_" and "-" (all on the trimmed text).
bool looksLikeOpaqueUserId(const QString& text);
// resolveRenderableUserLabel, or the fallback unchanged when it gives none.
QString resolveSafeUserLabel(const std::optional<QString>& displayName, const QString& fallback,
                             const std::optional<QString>& username,
                             const std::optional<QString>& nickname = std::nullopt);

}  // namespace user_display_name
}  // namespace velm::chat
