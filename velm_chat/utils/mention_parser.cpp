/*
 * Finds mention tokens in message text and turns them into spans, id lists, yes/no answers or
 * readable text. The span, id and membership functions build on parseMentions, while
 * stripMentionMarkup runs the same pattern itself because it also needs the text between the
 * tokens. The pattern wants at least one character between the brackets, so "@[]" stays ordinary
 * text.
 */
#include "velm_chat/utils/mention_parser.h"

#include <QRegularExpression>

namespace velm::chat {

QString MentionSpan::toString() const {
    return QStringLiteral("MentionSpan(") + QString::number(start) + QStringLiteral("..") + QString::number(end) +
           QStringLiteral(", ") + userId + QLatin1Char(')');
}

namespace mention_parser {

// One per thread context: no compiled pattern is shared across threads.
const QRegularExpression& mentionMarkerRegex() {
    static thread_local const QRegularExpression re(QStringLiteral(R"(@\[([^\]]+)\])"));
    return re;
}

QList<MentionSpan> parseMentions(const QString& content) {
    QList<MentionSpan> spans;
    // Every marker starts "@[": most texts have none and skip the pattern.
    if (!content.contains(QStringView(u"@["))) return spans;
    auto it = mentionMarkerRegex().globalMatch(content);
    while (it.hasNext()) {
        const auto m = it.next();
        if (m.captured(1).isEmpty()) continue;
        // In "Hi @[u1]" the token gives start 3 and end 8, so end - start covers the markup, not
        // just the id.
        spans.append(MentionSpan{int(m.capturedStart()), int(m.capturedEnd()), m.captured(1)});
    }
    return spans;
}

QStringList mentionedUserIds(const QString& content) {
    QStringList ids;
    for (const MentionSpan& span : parseMentions(content)) {
        if (!ids.contains(span.userId)) ids.append(span.userId);
    }
    return ids;
}

QString stripMentionMarkup(const QString& content, const NameLookup& nameLookup) {
    if (!content.contains(QStringView(u"@["))) return content;
    QString out;
    // End of the last token handled: each round copies the text from here to the next token, then
    // the replacement. "Hi @[all], @[u1]" with the name " Ann " becomes "Hi @everyone, @Ann".
    qsizetype copied = 0;
    auto it = mentionMarkerRegex().globalMatch(content);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(content).mid(copied, m.capturedStart() - copied);
        const QString userId = m.captured(1);
        if (userId == kMentionAll) {
            out += QStringLiteral("@everyone");
        } else {
            // An empty std::function throws when called, so a missing lookup is treated like an
            // unknown name.
            const std::optional<QString> name = nameLookup ? nameLookup(userId) : std::nullopt;
            const QString trimmed = name ? name->trimmed() : QString();
            out += trimmed.isEmpty() ? QStringLiteral("@member") : QLatin1Char('@') + trimmed;
        }
        copied = m.capturedEnd();
    }
    out += QStringView(content).mid(copied);
    return out;
}

bool hasMentions(const QString& content) { return !parseMentions(content).isEmpty(); }

bool contentMentionsUser(const QString& content, const QString& userId) {
    for (const MentionSpan& span : parseMentions(content)) {
        // A token for everyone matches whatever userId is asked about.
        if (span.userId == kMentionAll || span.userId == userId) return true;
    }
    return false;
}

}  // namespace mention_parser
}  // namespace velm::chat
