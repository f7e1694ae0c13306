#pragma once

#include "velm_chat/utils/mention_parser.h"

#include <QColor>
#include <QString>

namespace velm::app {

// How the body of a text bubble is drawn, first match wins.
enum class TextBodyMode {
    forwardedWithCaption,  // the added caption, a divider, the forwarded text
    empty,
    fewEmoji,   // 1 to 3 emoji alone, at 48
    emojiOnly,  // emoji alone, at 32
    userShare,  // "velm user: " before the shared person's name and username, centred
    searchHit,  // the stored text with the hits highlighted
    veryLong,   // a cut plain preview and "Read more"
    rich,       // links, mentions and emoji as spans
};

struct TextBodyStyle {
    QColor foreground;
    QColor mentionColor;
    bool mentionsTappable = false;  // the host listens for mention taps
};

TextBodyMode textBodyMode(const QString& content, bool isForwarded, const QString& searchQuery);

// Whether the "Cleaned for privacy" note shows: the text has links and none carries a
// tracker. Decided once per message id for the process (rows still "temp_" are not kept).
bool contentHasCleanLinks(const QString& messageId, const QString& content);
// Forgets every kept decision (tests).
void forgetCleanLinkDecisions();

// The rich text of a body, for a text view: emoji at 20, links blue and underlined
// ("link:" + the matched text), mentions as tinted labels ("mention:" + user id when
// tappable; never for everyone).
QString richBodyHtml(const QString& content, const chat::mention_parser::NameLookup& names, const TextBodyStyle& style);
// The stored text with the hits of the search term on orange, emoji at 24.
QString searchHitHtml(const QString& content, const QString& searchQuery);

// The mention colour on a bubble: the primary colour when it stands out from the
// background by 0.4 of luminance, else a dark or light blue.
QColor mentionAccentColor(const QColor& bubbleBackground, const QColor& primary);
// "Read more": dark blue on light bubbles, light blue on dark ones.
QColor readMoreAccentColor(const QColor& bubbleBackground);
qreal relativeLuminance(const QColor& color);

}  // namespace velm::app
