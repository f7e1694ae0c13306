// What a bubble draws beyond its text: the notice of a system row, the reaction chips,
// the contact card, the shared user's button, the quote's picture and the menu's opening.
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/reply_thumbnail.h"

#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"
#include "velm_rodavuz/screens/chat/bubbles/reaction_chips.h"
#include "velm_rodavuz/screens/chat/bubbles/system_notice.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFileInfo>

namespace velm::app {

int MessageBubbleViewModel::spacingAbove() const {
    if (kind_ == BubbleKind::system) return params_.systemNoticeAbove ? 3 : 8;
    return app::spacingAbove(params_.joinsPrevious);
}

int MessageBubbleViewModel::spacingBelow() const {
    if (kind_ == BubbleKind::system) return params_.systemNoticeBelow ? 3 : 8;
    return app::spacingBelow(params_.joinsNext);
}

QVariantMap MessageBubbleViewModel::notice() const {
    if (kind_ != BubbleKind::system) return {};
    const SystemNotice n = systemNoticeFor(
        params_.message,
        SystemNoticeContext{params_.currentUserId, params_.isGroup ? &params_.groupSenderNames : nullptr, params_.use24Hour});
    const ColorScheme& c = theme_.scheme;
    const QColor variant = c.onSurfaceVariant;
    QColor tint = variant;
    switch (n.tone) {
    case SystemNotice::Tone::primary: tint = c.primary; break;
    case SystemNotice::Tone::error: tint = c.error; break;
    case SystemNotice::Tone::errorMuted: tint = withOpacity(c.error, 0.8); break;
    case SystemNotice::Tone::muted: tint = variant; break;
    }
    return {{"chip", n.chip},
            {"glyph", n.glyph},
            {"tint", tint},
            {"text", n.text},
            {"time", n.time},
            {"title", n.title},
            {"line2", n.line2},
            {"line3", n.line3},
            {"fill", c.surfaceContainerHighest},
            {"border", withOpacity(c.outline, 0.2)},
            {"textColor", variant},
            {"timeColor", withOpacity(variant, 0.75)},
            {"rightToLeft", chat::BidiTextHandler::getTextDirection(n.text) == chat::TextDirection::rtl},
            {"titleColor", c.onSurface}};
}

QVariantList MessageBubbleViewModel::reactionChips() const {
    QVariantList chips = app::reactionChips(parseReactions(params_.message.reactions), params_.currentUserId);
    const ColorScheme& c = theme_.scheme;
    for (QVariant& chip : chips) {
        QVariantMap m = chip.toMap();
        m.insert(QStringLiteral("fill"), c.surfaceContainerHighest);
        m.insert(QStringLiteral("border"), c.primary);
        m.insert(QStringLiteral("countColor"), withOpacity(c.onSurface, 0.7));
        m.insert(QStringLiteral("editable"), m.value(QStringLiteral("editsOwn")).toBool() && actions_.react != nullptr);
        chip = m;
    }
    return chips;
}

QStringList MessageBubbleViewModel::reactionPickerEmoji() const { return app::reactionPickerEmoji(); }

void MessageBubbleViewModel::showWhoReacted() {
    if (!canShowReactors()) return;
    ReactorsRequest request;
    request.reactionsJson = params_.message.reactions;
    request.currentUserId = params_.currentUserId;
    request.loadUserNames = actions_.loadReactorNames;
    if (actions_.react) {
        const auto react = actions_.react;
        const QString id = params_.message.id;
        request.onRemoveReaction = [react, id](const QString& emoji) { react(id, emoji); };
    }
    actions_.showReactors(std::move(request));
}

QVariantMap MessageBubbleViewModel::contactCard() const {
    if (kind_ != BubbleKind::contact) return {};
    const auto card = ContactCardPayload::tryDecode(params_.message.content);
    if (!card) return {{"readable", false}, {"name", QStringLiteral("Contact (unreadable)")}, {"phones", QStringList()}};
    const QString name = card->name.isEmpty() ? QStringLiteral("Contact") : card->name;
    return {{"readable", true},
            {"name", name},
            {"rightToLeft", chat::BidiTextHandler::getTextDirection(name) == chat::TextDirection::rtl},
            {"phones", card->phones}};
}

QString MessageBubbleViewModel::sharedUsername() const {
    if (kind_ != BubbleKind::text || !actions_.startChat) return {};
    const auto user = tryParseVelmUserShare(params_.message.content.value_or(QString()));
    return user ? user->username : QString();
}

QObject* MessageBubbleViewModel::sharedUser() const {
    if (sharedUsername().isEmpty() || !actions_.sharedUserState) return nullptr;
    return actions_.sharedUserState(params_.message.id);
}

QString MessageBubbleViewModel::quoteThumbnail() const {
    // A known quoted row answers for its own picture, also when it has none.
    const std::optional<QString>& path = params_.replyMessageType ? params_.replyMediaPath : params_.message.replyMediaPath;
    return replyThumbnailSource(quoteType(), path.value_or(QString()));
}

bool MessageBubbleViewModel::quoteRightToLeft() const {
    return chat::BidiTextHandler::getTextDirection(quoteText()) == chat::TextDirection::rtl;
}

void MessageBubbleViewModel::openMenu(qreal x, qreal y, qreal width, qreal height, qreal windowWidth,
                                      qreal windowHeight) {
    if (actions_.openMenu)
        actions_.openMenu(
            params_.message, params_.isMe, QRectF(x, y, width, height), QSizeF(windowWidth, windowHeight),
            menuHoleCorners(params_.message.type, params_.isMe, params_.joinsPrevious, params_.joinsNext));
}

void MessageBubbleViewModel::quickReaction() { react(kDoubleTapReaction); }

void MessageBubbleViewModel::groupBarDoubleTapped() {
    if (groupTimeBar() && actions_.react) actions_.react(params_.runMessages.back().id, kDoubleTapReaction);
}

void MessageBubbleViewModel::react(const QString& emoji) {
    if (actions_.react) actions_.react(params_.message.id, emoji);
}

void MessageBubbleViewModel::quoteTapped() {
    if (quoteTappable()) actions_.replyTapped(*params_.message.replyToMessageId);
}

void MessageBubbleViewModel::addToContacts() {
    const auto card = ContactCardPayload::tryDecode(params_.message.content);
    if (card) openAddToContacts(*card, snackBars_, actions_.openFile);
}

void MessageBubbleViewModel::startSharedChat() {
    if (!actions_.startChat) return;
    const auto user = tryParseVelmUserShare(params_.message.content.value_or(QString()));
    if (user) actions_.startChat(params_.message.id, user->name, user->username);
}

}  // namespace velm::app
