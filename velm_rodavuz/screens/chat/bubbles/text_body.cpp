/*
 * Chooses how a text bubble's body is drawn and builds the HTML for the rich and search forms,
 * along with the colours used on the bubble. Spans and highlight segments come from the chat
 * helpers; here they are escaped and wrapped in inline styles, with link and mention targets
 * written as prefixed addresses. The accent colours follow from the bubble's luminance. The
 * clean-link answer is kept per message id in a table without a lock, so it belongs to the main
 * thread.
 */
#include "velm_rodavuz/screens/chat/bubbles/text_body.h"

#include "velm_chat/utils/emoji_text.h"
#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"
#include "velm_chat/utils/message_spans.h"
#include "velm_chat/utils/search_highlight_helper.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QHash>

#include <cmath>

namespace velm::app {

namespace {
QString escaped(const QString& text) {
    QString out = text.toHtmlEscaped();
    // Line feeds are replaced after the escaping; the other way round the tags themselves would be
    // escaped and shown as text.
    out.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return out;
}

QString cssColor(const QColor& c) {
    // The alpha is written as a fraction with two decimals: #2196F3 at 0.15 gives
    // rgba(33,150,243,0.15). arg() uses a decimal point here whatever the locale, as the commas
    // separate the values.
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 2);
}
}  // namespace

TextBodyMode textBodyMode(const QString& content, bool isForwarded, const QString& searchQuery) {
    // The forwarded flag alone is not enough: content that does not split into caption and text
    // goes on to the tests below.
    if (isForwarded && !content.isEmpty() && chat::view_once_utils::splitForwardedCaption(content))
        return TextBodyMode::forwardedWithCaption;
    if (content.isEmpty()) return TextBodyMode::empty;
    // The narrower emoji test goes first, so a few emoji get the larger size.
    if (chat::emoji_text::isSingleOrFewEmojis(content)) return TextBodyMode::fewEmoji;
    if (chat::emoji_text::isEmojiOnlyMessage(content)) return TextBodyMode::emojiOnly;
    if (tryParseVelmUserShare(content)) return TextBodyMode::userShare;
    // Placed before the length test, so during a search a very long text is drawn with its hits
    // instead of as a cut preview. Emoji and user shares have already been settled and ignore the
    // search.
    if (!searchQuery.isEmpty()) return TextBodyMode::searchHit;
    if (chat::message_spans::isVeryLong(content)) return TextBodyMode::veryLong;
    return TextBodyMode::rich;
}

QString richBodyHtml(const QString& content, const chat::mention_parser::NameLookup& names, const TextBodyStyle& style) {
    using Kind = chat::MessageSpan::Kind;
    QString html;
    // The label's background is the mention colour at 15 percent opacity.
    const QColor tint = [&] {
        QColor c = style.mentionColor;
        c.setAlphaF(0.15f);
        return c;
    }();
    for (const chat::MessageSpan& span : chat::message_spans::buildSpans(content, names)) {
        switch (span.kind) {
        case Kind::plain: html += escaped(span.text); break;
        case Kind::emoji: html += QStringLiteral("<span style=\"font-size:20px\">") + escaped(span.text) + QStringLiteral("</span>"); break;
        // The target is escaped as well, since a quote in it would otherwise end the href
        // attribute.
        case Kind::link:
            html += QStringLiteral("<a href=\"link:") + span.target.toHtmlEscaped() +
                    QStringLiteral("\" style=\"color:#2196F3;text-decoration:underline\">") + escaped(span.text) +
                    QStringLiteral("</a>");
            break;
        case Kind::mention: {
            // The three values go in through one arg() call, which fills all the places in a
            // single pass, so a name containing "%1" is left as it is.
            const QString label = QStringLiteral("<span style=\"color:%1;background-color:%2;font-weight:600;font-style:italic\">&nbsp;%3&nbsp;</span>")
                                      .arg(cssColor(style.mentionColor), cssColor(tint), escaped(span.text));
            // A mention of everyone has no single user to open, so it stays a plain label even
            // when mentions can be tapped.
            const bool tappable = style.mentionsTappable && span.target != chat::mention_parser::kMentionAll;
            if (tappable)
                html += QStringLiteral("<a href=\"mention:") + span.target.toHtmlEscaped() +
                        QStringLiteral("\" style=\"text-decoration:none\">") + label + QStringLiteral("</a>");
            else
                html += label;
            break;
        }
        }
    }
    return html;
}

QString searchHitHtml(const QString& content, const QString& searchQuery) {
    QString html;
    for (const chat::HighlightSegment& s :
         chat::SearchHighlightHelper::buildHighlightedSegments(content, searchQuery, true)) {
        // A highlighted segment is tested first, so one that is also emoji gets the orange
        // background and not the emoji size.
        if (s.highlighted)
            html += QStringLiteral("<span style=\"background-color:rgba(255,152,0,0.5)\">") + escaped(s.text) +
                    QStringLiteral("</span>");
        else if (s.emoji)
            html += QStringLiteral("<span style=\"font-size:%1px\">").arg(chat::SearchHighlightHelper::kEmojiFontSize) +
                    escaped(s.text) + QStringLiteral("</span>");
        else
            html += escaped(s.text);
    }
    return html;
}

qreal relativeLuminance(const QColor& color) {
    // Undoes the sRGB curve for each channel before weighting; black comes out as 0 and white as
    // 1.
    auto channel = [](qreal c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

QColor mentionAccentColor(const QColor& bubbleBackground, const QColor& primary) {
    const qreal lb = relativeLuminance(bubbleBackground);
    // On a white bubble (1.0) a primary of luminance 0.7 differs by only 0.3, so the dark blue is
    // taken instead.
    if (std::abs(lb - relativeLuminance(primary)) >= 0.4) return primary;
    return lb > 0.5 ? QColor(0xFF1A56DB) : QColor(0xFF8AB4FF);
}

QColor readMoreAccentColor(const QColor& bubbleBackground) {
    return relativeLuminance(bubbleBackground) >= 0.5 ? QColor(0xFF0B57D0) : QColor(0xFF7FC4FF);
}

namespace {
QHash<QString, bool>& cleanLinkDecisions() {
    static QHash<QString, bool> decided;  // main thread only
    return decided;
}
}  // namespace

void forgetCleanLinkDecisions() { cleanLinkDecisions().clear(); }

bool contentHasCleanLinks(const QString& messageId, const QString& content) {
    // Empty content is answered before the table is touched, so no decision is stored for it.
    if (content.isEmpty()) return false;
    QHash<QString, bool>& decided = cleanLinkDecisions();
    // A "temp_" id is neither looked up nor stored, so such a row is worked out again at each
    // call.
    const bool keep = !messageId.startsWith(QLatin1String("temp_"));
    if (keep)
        if (auto it = decided.constFind(messageId); it != decided.constEnd()) return *it;
    const QStringList links = extractUrlsFromText(content);
    // Text without links is not "clean": the answer starts as false and the loop has nothing to
    // run over.
    bool clean = !links.isEmpty();
    for (const QString& link : links)
        if (checkAndStripTrackers(link).hadTrackers) {
            // One link with a tracker settles the answer, so the rest are not checked.
            clean = false;
            break;
        }
    if (keep) decided.insert(messageId, clean);
    return clean;
}

}  // namespace velm::app
