#pragma once

#include <QString>

namespace velm::chat {

// The most a group name holds: 50 characters, counted as the server counts them (code
// points), and never more than 50 user-perceived ones.
inline constexpr int kMaxGroupNameChars = 50;
// The trimmed name cut at the last grapheme boundary within that limit, so a cut never
// splits a surrogate pair, an emoji sequence or a letter from its marks.
QString fitGroupName(const QString& name);

}  // namespace velm::chat
