/*
 * Splits a message text into the pieces a bubble draws, and shortens very long texts. buildSpans
 * gathers emoji, link and mention matches through collect, sorts them by position, drops overlaps
 * and fills the gaps with plain spans. The preview takes another path: it replaces the mention
 * markup and returns one string without spans.
 */
#include "velm_chat/utils/message_spans.h"

#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/text_units.h"

#include <QRegularExpression>

#include <algorithm>

namespace velm::chat {
namespace message_spans {

namespace {
struct Match {
    qsizetype start;
    qsizetype end;
    MessageSpan::Kind kind;
    QString text;
    QString target;
};

void collect(std::vector<Match>& out, const QRegularExpression& re, const QString& text, MessageSpan::Kind kind,
             const mention_parser::NameLookup& names) {
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (kind == MessageSpan::Kind::mention) {
            // The label replaces the markup on screen, so the raw user id is kept as the target.
            out.push_back({m.capturedStart(), m.capturedEnd(), kind, mentionLabel(m.captured(1), names), m.captured(1)});
        } else {
            const QString target = kind == MessageSpan::Kind::link ? m.captured() : QString();
            out.push_back({m.capturedStart(), m.capturedEnd(), kind, m.captured(), target});
        }
    }
}
}  // namespace

const QRegularExpression& urlRegex() {
    static thread_local const QRegularExpression re(QStringLiteral(R"((?:https?:\/\/[^\s]+)|(?:www\.[^\s]+))"),
                                                    QRegularExpression::CaseInsensitiveOption);
    return re;
}

QString mentionLabel(const QString& userId, const mention_parser::NameLookup& names) {
    if (userId == mention_parser::kMentionAll) return QStringLiteral("@everyone");
    const std::optional<QString> name = names ? names(userId) : std::nullopt;
    const QString trimmed = name ? name->trimmed() : QString();
    return trimmed.isEmpty() ? QStringLiteral("@member") : QLatin1Char('@') + trimmed;
}

std::vector<MessageSpan> buildSpans(const QString& text, const mention_parser::NameLookup& names) {
    std::vector<Match> matches;
    // The two limits are independent: a text of 501 to 2000 units still gets links and mentions,
    // but its emoji stay within plain spans.
    if (text.size() <= kMaxEmojiScanUnits) collect(matches, emoji_text::emojiRegex(), text, MessageSpan::Kind::emoji, names);
    if (text.size() <= kMaxLinkScanUnits) {
        collect(matches, urlRegex(), text, MessageSpan::Kind::link, names);
        collect(matches, mention_parser::mentionMarkerRegex(), text, MessageSpan::Kind::mention, names);
    }
    // The loop below needs ascending starts, while the matches arrive grouped by kind. A stable
    // sort keeps the collection order for equal starts: emoji, link, mention.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.start < b.start; });

    std::vector<MessageSpan> spans;
    qsizetype copied = 0;
    for (const Match& m : matches) {
        if (m.start < copied) continue;  // overlaps the match kept before it
        if (m.start > copied) spans.push_back({MessageSpan::Kind::plain, text.mid(copied, m.start - copied), {}});
        spans.push_back({m.kind, m.text, m.target});
        copied = m.end;
    }
    if (copied < text.size()) spans.push_back({MessageSpan::Kind::plain, text.mid(copied), {}});
    return spans;
}

bool isVeryLong(const QString& text) {
    return text.size() > kVeryLongUnits || text.count(QLatin1Char('\n')) >= kVeryLongLineFeeds;
}

QString veryLongPreview(const QString& text, const mention_parser::NameLookup& names) {
    // Markup is replaced before measuring, so the cut cannot leave half a token. A text that
    // counts as very long only for its line feeds can come back whole here.
    const QString readable = mention_parser::stripMentionMarkup(text, names);
    if (readable.size() <= kVeryLongUnits) return readable;
    return readable.left(text_units::clusterBoundaryAtOrBefore(readable, kVeryLongUnits));
}

}  // namespace message_spans
}  // namespace velm::chat
