#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QRegularExpression;

namespace velm::chat {

// One mention token "@[" + user id + "]" in a message's content; positions count UTF-16
// code units, end is just after the "]".
struct MentionSpan {
    int start = 0;
    int end = 0;
    QString userId;

    // "MentionSpan(start..end, userId)"
    QString toString() const;
    bool operator==(const MentionSpan&) const = default;
};

namespace mention_parser {

// The user id that stands for everyone in the conversation.
inline constexpr QLatin1String kMentionAll("all");

// "@\[([^\]]+)\]": group 1 is the user id.
const QRegularExpression& mentionMarkerRegex();

// Display name of a user id, or none when unknown.
using NameLookup = std::function<std::optional<QString>(const QString& userId)>;

QList<MentionSpan> parseMentions(const QString& content);
// Each mentioned id once, in the order of first appearance.
QStringList mentionedUserIds(const QString& content);
// The content for display: "@everyone" for all, "@" + the trimmed name, else "@member".
QString stripMentionMarkup(const QString& content, const NameLookup& nameLookup);
bool hasMentions(const QString& content);
// Whether a token names the user or everyone.
bool contentMentionsUser(const QString& content, const QString& userId);

}  // namespace mention_parser
}  // namespace velm::chat
