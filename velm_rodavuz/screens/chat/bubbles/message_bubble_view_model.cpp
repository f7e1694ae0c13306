#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"

#include "core/async.h"
#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/message_spans.h"
#include "velm_chat/utils/url_detection.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFont>
#include <QFontMetricsF>
#include <QHash>

namespace velm::app {

namespace {
using chat::BidiTextHandler;
using chat::TextDirection;

constexpr qreal kInlineTimeRoomEdited = 125;
constexpr qreal kInlineTimeRoom = 80;
constexpr int kInlineTimeMaxUnits = 100;

// Inline-time decisions of the process, by message, edit state, length, width and theme.
QHash<QString, bool>& inlineTimestampCache() {
    static QHash<QString, bool> cache;
    return cache;
}

QString content(const chat::Message& m) { return m.content.value_or(QString()); }
}  // namespace

MessageBubbleViewModel::MessageBubbleViewModel(MessageBubbleParams params, BubbleTheme theme, BubbleActions actions,
                                               SnackBarHost* snackBars, QObject* parent)
    : QObject(parent),
      params_(std::move(params)),
      theme_(std::move(theme)),
      actions_(std::move(actions)),
      snackBars_(snackBars),
      kind_(bubbleKindOf(params_.message.type)),
      corners_(bubbleCorners(params_.isMe, params_.joinsPrevious, params_.joinsNext)),
      colors_(textBubbleColors(params_.message, params_.isMe, theme_.scheme, theme_.dark, theme_.preset)),
      mode_(app::textBodyMode(content(params_.message), params_.message.isForwarded, params_.searchQuery)) {
    const QString text = content(params_.message);
    const QHash<QString, QString> names = params_.mentionNames;
    const chat::mention_parser::NameLookup lookup = [names](const QString& id) -> std::optional<QString> {
        auto it = names.constFind(id);
        if (it == names.constEnd()) return std::nullopt;
        return *it;
    };
    TextBodyStyle style{colors_.foreground, mentionAccentColor(colors_.background, theme_.scheme.primary),
                        actions_.mentionTapped != nullptr};
    switch (mode_) {
    case TextBodyMode::forwardedWithCaption: {
        const auto parts = chat::view_once_utils::splitForwardedCaption(text);
        forwardedCaption_ = parts->first;
        bodyPlain_ = parts->second;
        bodyHtml_ = richBodyHtml(parts->second, lookup, style);
        break;
    }
    case TextBodyMode::empty: break;
    case TextBodyMode::fewEmoji:
    case TextBodyMode::emojiOnly: bodyPlain_ = text; break;
    case TextBodyMode::searchHit:
        bodyPlain_ = text;
        bodyHtml_ = searchHitHtml(text, params_.searchQuery);
        break;
    case TextBodyMode::veryLong: bodyPlain_ = chat::message_spans::veryLongPreview(text, lookup); break;
    case TextBodyMode::rich:
        bodyPlain_ = chat::mention_parser::stripMentionMarkup(text, lookup);
        bodyHtml_ = richBodyHtml(text, lookup, style);
        break;
    }
    timeLabel_ = formatBubbleTimestamp(params_.message.createdAt, params_.use24Hour);
    inlineTime_ = shouldInlineTimestamp(params_.message, params_.searchQuery, maxWidth(), theme_.dark);
}

MessageBubbleViewModel::~MessageBubbleViewModel() = default;

bool MessageBubbleViewModel::isPending() const { return isPendingMessage(params_.message); }

bool MessageBubbleViewModel::showSenderHeader() const {
    return params_.isGroup && !params_.isMe && !params_.joinsPrevious && !params_.useExternalGroupTimeBar &&
           !senderName().isEmpty();
}

bool MessageBubbleViewModel::senderRightToLeft() const {
    return BidiTextHandler::getTextDirection(senderName()) == TextDirection::rtl;
}

QColor MessageBubbleViewModel::senderColor() const {
    return params_.senderAccentColor.value_or(theme_.scheme.primary);
}

bool MessageBubbleViewModel::bareEmoji() const {
    const chat::Message& m = params_.message;
    return mode_ == TextBodyMode::fewEmoji && !m.replyToMessageId && !m.isForwarded && !m.isAnnouncement &&
           !params_.showAccentBar && !isHighlighted() && params_.searchQuery.isEmpty();
}

QColor MessageBubbleViewModel::background() const { return bareEmoji() ? QColor(Qt::transparent) : colors_.background; }

QColor MessageBubbleViewModel::outlineColor() const {
    if (params_.message.isAnnouncement) return theme_.scheme.primary;
    if (params_.showAccentBar) return withOpacity(theme_.scheme.primary, 0.5);
    return QColor(Qt::transparent);
}

qreal MessageBubbleViewModel::outlineWidth() const {
    return params_.message.isAnnouncement || params_.showAccentBar ? 1.5 : 0;
}

bool MessageBubbleViewModel::fillWidth() const {
    return params_.message.isAnnouncement || params_.message.isForwarded || params_.message.replyToMessageId.has_value();
}

QString MessageBubbleViewModel::bodyMode() const {
    switch (mode_) {
    case TextBodyMode::forwardedWithCaption: return QStringLiteral("forwardedWithCaption");
    case TextBodyMode::empty: return QStringLiteral("empty");
    case TextBodyMode::fewEmoji: return QStringLiteral("fewEmoji");
    case TextBodyMode::emojiOnly: return QStringLiteral("emojiOnly");
    case TextBodyMode::searchHit: return QStringLiteral("searchHit");
    case TextBodyMode::veryLong: return QStringLiteral("veryLong");
    case TextBodyMode::rich: return QStringLiteral("rich");
    }
    return QStringLiteral("rich");
}

int MessageBubbleViewModel::bodyFontSize() const {
    if (mode_ == TextBodyMode::fewEmoji) return 48;
    if (mode_ == TextBodyMode::emojiOnly) return 32;
    return 16;
}

bool MessageBubbleViewModel::bodyRightToLeft() const {
    return BidiTextHandler::getTextDirection(bodyPlain_) == TextDirection::rtl;
}

bool MessageBubbleViewModel::captionRightToLeft() const {
    return BidiTextHandler::getTextDirection(forwardedCaption_) == TextDirection::rtl;
}

QColor MessageBubbleViewModel::timeBaseColor() const { return bareEmoji() ? theme_.scheme.onSurface : colors_.foreground; }

QColor MessageBubbleViewModel::timeColor() const {
    const QColor base = timeBaseColor();
    if (params_.isGroup && params_.senderAccentColor)
        return group_sender_color::groupChatTimestampColor(*params_.senderAccentColor, base, params_.isMe);
    return withOpacity(base, 0.7);
}

QColor MessageBubbleViewModel::statusDotColor() const {
    if (mark() == StatusMark::readDot) return seenDotColor(theme_.presetName);
    return withOpacity(timeBaseColor(), 0.7);
}

bool MessageBubbleViewModel::retryEnabled() const {
    const StatusMark m = mark();
    if (m == StatusMark::send) return actions_.resendText != nullptr;
    if (m == StatusMark::resend) return actions_.reencryptInPlace != nullptr;
    return false;
}

QString MessageBubbleViewModel::threadTooltip() const {
    if (params_.threadReplyCount == 1) return QStringLiteral("1 reply");
    return QString::number(params_.threadReplyCount) + QStringLiteral(" replies");
}

QString MessageBubbleViewModel::accessibleText() const {
    QString who = params_.isMe ? QStringLiteral("You") : senderName();
    QString text = who.isEmpty() ? bodyPlain_ : who + QStringLiteral(": ") + bodyPlain_;
    return text + QStringLiteral(", ") + timeLabel_;
}

void MessageBubbleViewModel::retry() {
    const chat::Message& m = params_.message;
    Logger::info(QStringLiteral("🔄 TEXT BUBBLE: Retry send tapped for ") + m.id);
    const QString text = content(m);
    if (text.isEmpty()) return;
    if (mark() == StatusMark::resend) {
        if (!actions_.reencryptInPlace) return;
        core::start(reencrypt(QPointer<MessageBubbleViewModel>(this), actions_.reencryptInPlace, m.id, snackBars_),
                    QStringLiteral("bubble.reencrypt"));
        return;
    }
    if (mark() == StatusMark::send && actions_.resendText) actions_.resendText(text, m.conversationId, m.id);
}

QCoro::Task<> MessageBubbleViewModel::reencrypt(QPointer<MessageBubbleViewModel> self,
                                                std::function<QCoro::Task<bool>(const QString&)> reencryptInPlace,
                                                QString messageId, QPointer<SnackBarHost> snackBars) {
    const bool ok = co_await reencryptInPlace(messageId);
    if (ok || !self || !snackBars) co_return;
    snackBars->show(QStringLiteral("Could not resend. Check connection or try again."), 4000);
}

void MessageBubbleViewModel::activateLink(const QString& href) {
    if (href.startsWith(QLatin1String("mention:"))) {
        const QString userId = href.mid(8);
        if (actions_.mentionTapped && userId != chat::mention_parser::kMentionAll) actions_.mentionTapped(userId);
        return;
    }
    if (!href.startsWith(QLatin1String("link:")) || !actions_.linkTapped) return;
    QString link = href.mid(5);
    if (!link.startsWith(QLatin1String("http://")) && !link.startsWith(QLatin1String("https://")))
        link.prepend(QStringLiteral("https://"));
    actions_.linkTapped(link);
}

void MessageBubbleViewModel::openThread() {
    if (threadChipVisible()) actions_.openThread();
}

void MessageBubbleViewModel::readMore() {
    if (actions_.readMore) actions_.readMore();
}

bool MessageBubbleViewModel::shouldInlineTimestamp(const chat::Message& m, const QString& searchQuery, qreal maxWidth,
                                                   bool dark) {
    const QString text = content(m);
    if (text.isEmpty() || text.size() > kInlineTimeMaxUnits || chat::url_detection::containsUrl(text)) return false;
    if (m.isForwarded || m.replyToMessageId) return false;
    if (chat::emoji_text::isSingleOrFewEmojis(text) || chat::emoji_text::isEmojiOnlyMessage(text)) return false;
    if (!searchQuery.isEmpty()) return false;
    const qreal room = maxWidth - 32 - (m.isEdited ? kInlineTimeRoomEdited : kInlineTimeRoom) - 8;
    if (room <= 0) return false;
    const QString key = QStringLiteral("v5_%1_%2_%3_%4_1.00_%5")
                            .arg(m.id, m.isEdited ? QStringLiteral("e") : QStringLiteral("n"))
                            .arg(text.size())
                            .arg(qRound(maxWidth))
                            .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    auto& cache = inlineTimestampCache();
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return *it;
    QFont font;
    font.setPixelSize(14);
    const bool oneLine = !text.contains(QLatin1Char('\n')) && QFontMetricsF(font).horizontalAdvance(text) <= room;
    cache.insert(key, oneLine);
    return oneLine;
}

}  // namespace velm::app
