#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/reactors_sheet.h"
#include "velm_rodavuz/screens/chat/bubbles/text_body.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/media_group_context.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;
struct MediaItemInputs;

// What a row is drawn with besides its message: the facts only the list knows.
struct MessageBubbleParams {
    chat::Message message;
    bool isMe = false;
    bool isGroup = false;
    std::optional<QString> senderName;
    std::optional<QString> currentUserId;
    bool joinsPrevious = false;
    bool joinsNext = false;
    std::optional<QColor> senderAccentColor;
    bool use24Hour = false;
    QHash<QString, QString> mentionNames;
    bool showAccentBar = false;
    bool isHighlighted = false;
    QString searchQuery;
    bool useExternalGroupTimeBar = false;
    int threadReplyCount = 0;
    // Label of the quoted message's sender ("You", the peer's name, "Member"); absent
    // when the row quotes nothing.
    std::optional<QString> replySenderName;
    // The quoted message's type and picture (as stored), given together when the host
    // knows the quoted row; no type: what the replying row stored about it.
    std::optional<QString> replyMediaPath;
    std::optional<QString> replyMessageType;
    // The group's known member names, for its notices.
    QHash<QString, QString> groupSenderNames;
    // Every message of a run of images and videos drawn in this row, oldest first; empty
    // for a row of one message.
    std::vector<chat::Message> runMessages;
    // Where each message of that run stands in the conversation's list, by id: first (its
    // newest), middle or last; a message without one is drawn alone.
    QHash<QString, MediaGroupPosition> mediaGroupPositions;
    // The rows drawn above and below are notices too (a run of notices stays close).
    bool systemNoticeAbove = false;
    bool systemNoticeBelow = false;
    // The host counts this view-once row as consumed.
    bool isViewOnceConsumed = false;
    // Captions of optimistic copies, by message id, for image and video rows whose own
    // caption is blank.
    QHash<QString, QString> storedCaptions;
};

// The theme a row is drawn in and the user's sent-bubble preset.
struct BubbleTheme {
    ColorScheme scheme = AppTheme::light();
    bool dark = false;
    std::optional<OutgoingPreset> preset;
    std::optional<QString> presetName;
    qreal windowWidth = 800;
};

// "Read more": the whole text as the bubble shows it (mentions as its names), in the
// bubble's colours and direction, with its link tap.
struct LongMessageView {
    QString text;
    QColor foreground;
    QColor background;
    bool rightToLeft = false;
    std::function<void(const QString& link)> linkTapped;
};

// The host screen's part in a row; an absent action disables its control.
struct BubbleActions {
    // Sends the failed row again under its own id (the message service's text send with
    // the row's id as the provided id).
    std::function<void(const QString& content, const QString& conversationId, const QString& messageId)> resendText;
    // Re-encrypts an own row that a recipient could not decrypt; false when it failed.
    std::function<QCoro::Task<bool>(const QString& messageId)> reencryptInPlace;
    std::function<void(const QString& userId)> mentionTapped;
    std::function<void(const QString& link)> linkTapped;
    std::function<void()> openThread;
    std::function<void(const LongMessageView& view)> readMore;
    // The context menu for this row, its bubble at `bubble` in a window of `overlay`.
    std::function<void(const chat::Message& message, bool isMe, QRectF bubble, QSizeF overlay, BubbleCorners hole)>
        openMenu;
    // Toggles the user's reaction; absent: the row takes none.
    std::function<void(const QString& messageId, const QString& emoji)> react;
    // Names for the who-reacted sheet; absent: the chips do not list who reacted.
    ReactorNameLoader loadReactorNames;
    // Opens the host's who-reacted sheet.
    std::function<void(ReactorsRequest request)> showReactors;
    std::function<void(const QString& quotedMessageId)> replyTapped;
    // A shared user's "Start chat" under the message (message id, name, username).
    std::function<void(const QString& messageId, const QString& name, const QString& username)> startChat;
    // The name this device knows a shared username by (its nickname, else its display
    // name); absent or none: the name the share carries.
    std::function<std::optional<QString>(const QString& username)> userShareLabel;
    // The busy state of the message's "Start chat" (a SharedUserButtonState).
    std::function<QObject*(const QString& messageId)> sharedUserState;
    std::function<bool(const QUrl& file)> openFile;
    // The forward sheet for a message with the picture to send in its place (the
    // full-screen image view's "Forward").
    std::function<void(const chat::Message& message, const QString& imagePath)> forwardImage;
    // The forward sheet for a message as it stands (a document bubble's forward button).
    std::function<void(const chat::Message& message)> forwardMessage;
    // The host's dialogs for a bubble's own questions and progress.
    QPointer<DialogService> dialogs;
    // A tapped picture opens the conversation's gallery on it; none: the single image view.
    std::function<void(const QString& messageId, const QString& conversationId)> openGallery;
    // The "Cleaned for privacy" explanation.
    std::function<void()> explainCleanedLinks;
    // The user's own view-once row was delivered: the host records it and deletes it here.
    std::function<void(const QString& messageId)> viewOnceConsumed;
    // The text row's expiring-soon clock (an ExpiringSoonMark owned by `owner`); absent:
    // no clock.
    std::function<QObject*(const chat::Message& message, QObject* owner)> expiringSoonMark;
};

// The view of one stored message row: side, run shape, colours, sender header, body, time
// row with its status mark, and the retry chip of a failed own row.
class MessageBubbleViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString messageId READ messageId CONSTANT)
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(bool isMe READ isMe CONSTANT)
    Q_PROPERTY(int spacingAbove READ spacingAbove CONSTANT)
    Q_PROPERTY(int spacingBelow READ spacingBelow CONSTANT)
    Q_PROPERTY(qreal radiusTopLeft READ radiusTopLeft CONSTANT)
    Q_PROPERTY(qreal radiusTopRight READ radiusTopRight CONSTANT)
    Q_PROPERTY(qreal radiusBottomLeft READ radiusBottomLeft CONSTANT)
    Q_PROPERTY(qreal radiusBottomRight READ radiusBottomRight CONSTANT)
    Q_PROPERTY(bool showSenderHeader READ showSenderHeader CONSTANT)
    Q_PROPERTY(QString senderName READ senderName CONSTANT)
    Q_PROPERTY(bool senderRightToLeft READ senderRightToLeft CONSTANT)
    Q_PROPERTY(QColor senderColor READ senderColor CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor foreground READ foreground CONSTANT)
    Q_PROPERTY(QColor outlineColor READ outlineColor CONSTANT)
    Q_PROPERTY(qreal outlineWidth READ outlineWidth CONSTANT)
    Q_PROPERTY(qreal maxWidth READ maxWidth CONSTANT)
    Q_PROPERTY(bool fillWidth READ fillWidth CONSTANT)
    Q_PROPERTY(QString bodyMode READ bodyMode CONSTANT)
    Q_PROPERTY(QString bodyHtml READ bodyHtml CONSTANT)
    Q_PROPERTY(QString bodyPlain READ bodyPlain CONSTANT)
    Q_PROPERTY(int bodyFontSize READ bodyFontSize CONSTANT)
    Q_PROPERTY(bool bodyRightToLeft READ bodyRightToLeft CONSTANT)
    Q_PROPERTY(QString forwardedCaption READ forwardedCaption CONSTANT)
    Q_PROPERTY(bool captionRightToLeft READ captionRightToLeft CONSTANT)
    Q_PROPERTY(QColor readMoreColor READ readMoreColor CONSTANT)
    Q_PROPERTY(bool isForwarded READ isForwarded CONSTANT)
    Q_PROPERTY(bool isAnnouncement READ isAnnouncement CONSTANT)
    // The announcement header's mark, drawn as text (the emoji font), not as an icon glyph.
    Q_PROPERTY(QString announcementMark READ announcementMark CONSTANT)
    Q_PROPERTY(bool isStarred READ isStarred CONSTANT)
    Q_PROPERTY(QObject* expiringSoon READ expiringSoon CONSTANT)
    Q_PROPERTY(bool isEdited READ isEdited CONSTANT)
    Q_PROPERTY(bool isHighlighted READ isHighlighted CONSTANT)
    Q_PROPERTY(bool inlineTime READ inlineTime CONSTANT)
    Q_PROPERTY(QString timeLabel READ timeLabel CONSTANT)
    Q_PROPERTY(QColor timeColor READ timeColor CONSTANT)
    Q_PROPERTY(QString statusMark READ statusMark CONSTANT)
    Q_PROPERTY(QColor statusDotColor READ statusDotColor CONSTANT)
    Q_PROPERTY(QColor chipBaseColor READ chipBaseColor CONSTANT)
    Q_PROPERTY(bool retryEnabled READ retryEnabled CONSTANT)
    Q_PROPERTY(QString failureReason READ failureReason CONSTANT)
    Q_PROPERTY(bool threadChipVisible READ threadChipVisible CONSTANT)
    Q_PROPERTY(QString threadTooltip READ threadTooltip CONSTANT)
    // A run of pictures drawn with the host's time bar above its tiles: the newest one's
    // sender (in a group, for others' runs), star and time.
    Q_PROPERTY(bool groupTimeBar READ groupTimeBar CONSTANT)
    Q_PROPERTY(QString groupBarSender READ groupBarSender CONSTANT)
    Q_PROPERTY(QString groupBarDot READ groupBarDot CONSTANT)
    Q_PROPERTY(bool groupBarStarred READ groupBarStarred CONSTANT)
    Q_PROPERTY(QString groupBarTime READ groupBarTime CONSTANT)
    Q_PROPERTY(QColor threadChipColor READ threadChipColor CONSTANT)
    Q_PROPERTY(QColor threadIconColor READ threadIconColor CONSTANT)
    Q_PROPERTY(QString accessibleText READ accessibleText CONSTANT)
    Q_PROPERTY(QString kindText READ kindText CONSTANT)
    Q_PROPERTY(QVariantList mediaItems READ mediaItems NOTIFY mediaItemsChanged)
    Q_PROPERTY(QList<QObject*> mediaBubbles READ mediaBubbles CONSTANT)
    // A run's caption, under its tiles: each tile's own, in the order they were sent.
    Q_PROPERTY(QString runCaption READ runCaption CONSTANT)
    Q_PROPERTY(bool runCaptionRightToLeft READ runCaptionRightToLeft CONSTANT)
    Q_PROPERTY(bool hasQuote READ hasQuote CONSTANT)
    Q_PROPERTY(QString quoteSender READ quoteSender CONSTANT)
    Q_PROPERTY(QString quoteText READ quoteText CONSTANT)
    // Notices, reactions, contact cards, shared users and the quote's picture (message_bubble_extras.cpp).
    Q_PROPERTY(QVariantMap notice READ notice CONSTANT)
    Q_PROPERTY(QVariantList reactionChips READ reactionChips CONSTANT)
    Q_PROPERTY(QStringList reactionPickerEmoji READ reactionPickerEmoji CONSTANT)
    Q_PROPERTY(QVariantMap contactCard READ contactCard CONSTANT)
    Q_PROPERTY(QString sharedUsername READ sharedUsername CONSTANT)
    Q_PROPERTY(QObject* sharedUser READ sharedUser CONSTANT)
    Q_PROPERTY(bool canShowReactors READ canShowReactors CONSTANT)
    Q_PROPERTY(QString quoteThumbnail READ quoteThumbnail CONSTANT)
    Q_PROPERTY(QString quoteType READ quoteType CONSTANT)
    Q_PROPERTY(bool quoteTappable READ quoteTappable CONSTANT)
    Q_PROPERTY(bool quoteRightToLeft READ quoteRightToLeft CONSTANT)
    Q_PROPERTY(QObject* linkPreview READ linkPreview CONSTANT)
    Q_PROPERTY(QObject* gif READ gif CONSTANT)
    Q_PROPERTY(QObject* sticker READ sticker CONSTANT)
    Q_PROPERTY(bool pending READ isPending CONSTANT)
    Q_PROPERTY(bool cleanLinksNote READ cleanLinksNote CONSTANT)
    // The reply block above a GIF or sticker, which stand without a bubble.
    Q_PROPERTY(QColor quoteBoxColor READ quoteBoxColor CONSTANT)
    Q_PROPERTY(QColor quoteBoxForeground READ quoteBoxForeground CONSTANT)

public:
    MessageBubbleViewModel(MessageBubbleParams params, BubbleTheme theme, BubbleActions actions = {},
                           SnackBarHost* snackBars = nullptr, QObject* parent = nullptr);
    ~MessageBubbleViewModel() override;

    const chat::Message& message() const { return params_.message; }
    QString messageId() const { return params_.message.id; }
    BubbleKind bubbleKind() const { return kind_; }
    QString kind() const { return bubbleKindName(kind_); }
    bool isMe() const { return params_.isMe; }
    bool isPending() const;
    int spacingAbove() const;
    int spacingBelow() const;
    BubbleCorners corners() const { return corners_; }
    qreal radiusTopLeft() const { return corners_.topLeft; }
    qreal radiusTopRight() const { return corners_.topRight; }
    qreal radiusBottomLeft() const { return corners_.bottomLeft; }
    qreal radiusBottomRight() const { return corners_.bottomRight; }
    bool showSenderHeader() const;
    QString senderName() const { return params_.senderName.value_or(QString()).trimmed(); }
    bool senderRightToLeft() const;
    QColor senderColor() const;
    bool bareEmoji() const;
    QColor background() const;
    QColor foreground() const { return colors_.foreground; }
    QColor outlineColor() const;
    qreal outlineWidth() const;
    // A contact card keeps to 70 % of the window, every other bubble to 78 %.
    qreal maxWidth() const { return theme_.windowWidth * (kind_ == BubbleKind::contact ? 0.7 : 0.78); }
    bool fillWidth() const;
    TextBodyMode textBodyMode() const { return mode_; }
    QString bodyMode() const;
    QString bodyHtml() const { return bodyHtml_; }
    QString bodyPlain() const { return bodyPlain_; }
    int bodyFontSize() const;
    bool bodyRightToLeft() const;
    QString forwardedCaption() const { return forwardedCaption_; }
    bool captionRightToLeft() const;
    QColor readMoreColor() const { return readMoreAccentColor(colors_.background); }
    bool isForwarded() const { return params_.message.isForwarded; }
    bool isAnnouncement() const { return params_.message.isAnnouncement; }
    bool isStarred() const { return params_.message.isStarred; }
    // A text row's mark (its "expiring" property) in the last hour before its chat's
    // "clear" rule takes it; null for other rows.
    QObject* expiringSoon() const { return expiringSoon_; }
    bool isEdited() const { return params_.message.isEdited; }
    bool isHighlighted() const { return params_.isHighlighted && params_.searchQuery.isEmpty(); }
    // The time sits beside a short one-line text.
    bool inlineTime() const { return inlineTime_; }
    QString timeLabel() const { return timeLabel_; }
    QColor timeColor() const;
    StatusMark mark() const { return statusMarkFor(params_.isMe, params_.message.status); }
    QString statusMark() const { return statusMarkName(mark()); }
    QColor statusDotColor() const;
    QColor chipBaseColor() const { return timeBaseColor(); }
    bool retryEnabled() const;
    // Why an own failed message could not go, when the user can act on it; else empty.
    QString failureReason() const;
    bool threadChipVisible() const { return params_.threadReplyCount >= 1 && actions_.openThread != nullptr; }
    QString threadTooltip() const;
    bool groupTimeBar() const { return params_.useExternalGroupTimeBar && params_.runMessages.size() > 1; }
    QString groupBarSender() const;
    QString groupBarDot() const { return QStringLiteral("·"); }
    bool groupBarStarred() const { return groupTimeBar() && params_.runMessages.back().isStarred; }
    QString groupBarTime() const;
    // A double tap on the time bar reacts to the run's newest picture.
    Q_INVOKABLE void groupBarDoubleTapped();
    QColor threadChipColor() const { return theme_.scheme.surfaceContainerHighest; }
    QColor threadIconColor() const { return theme_.scheme.onSurface; }
    QString accessibleText() const;
    // The readable form of a row that is not text: a notice's sentence, a contact card's
    // name, "Sticker", "Photo", ...; empty for text rows.
    QString kindText() const { return kindText_; }
    // The pictures of a media row (every message of its run): per message its id, a local
    // file address ("source", empty when there is no file), a label and its caption.
    QVariantList mediaItems() const;
    // The image and video bubbles of the row (one per message of its run), oldest first.
    QList<QObject*> mediaBubbles() const { return mediaBubbles_; }
    QString runCaption() const;
    bool runCaptionRightToLeft() const;
    bool hasQuote() const { return params_.message.replyToMessageId.has_value(); }
    // Without a known writer: "You" in the user's own bubble, "Unknown" elsewhere.
    QString quoteSender() const {
        return params_.replySenderName.value_or(params_.isMe ? QStringLiteral("You") : QStringLiteral("Unknown"));
    }
    QString quoteText() const;

    // The retry chip: re-sends a failed row, re-encrypts a row a recipient could not read.
    Q_INVOKABLE void retry();
    // A tap on a media item that is not on this device yet.
    Q_INVOKABLE void downloadMedia(const QString& messageId);
    // A tap on a link ("link:" + text) or a mention ("mention:" + user id) of the body.
    Q_INVOKABLE void activateLink(const QString& href);
    // The address a tapped link's matched text opens ("https://" before a bare "www.").
    static QString openableLink(const QString& matched);
    Q_INVOKABLE void openThread();
    Q_INVOKABLE void readMore();
    QString announcementMark() const { return QStringLiteral("📣"); }
    // A very long text as its bubble shows it at this width: {"truncated", "html"}, the
    // html ending in "…", a no-break space and the "Read more" link ("velm-read-more:").
    Q_INVOKABLE QVariantMap readMorePreview(qreal width) const;

    QVariantMap notice() const;
    QVariantList reactionChips() const;
    QStringList reactionPickerEmoji() const;
    QVariantMap contactCard() const;
    QString sharedUsername() const;
    // The "Start chat" state: busy while it looks the user up and while the opened screen shows.
    QObject* sharedUser() const;
    bool canShowReactors() const { return actions_.loadReactorNames && actions_.showReactors; }
    QString quoteThumbnail() const;
    QString quoteType() const {
        return params_.replyMessageType.value_or(params_.message.replyMessageType.value_or(QString()));
    }
    bool quoteTappable() const { return hasQuote() && actions_.replyTapped != nullptr; }
    bool quoteRightToLeft() const;
    // The card of the text's first link (a MessageLinkPreviewCard), or none.
    QObject* linkPreview() const { return linkPreview_; }
    // The picture of a GIF row (a GifBubbleModel), or none.
    QObject* gif() const { return gif_; }
    // The box of a sticker row (a StickerBubbleModel), or none.
    QObject* sticker() const { return sticker_; }
    // A text whose links carry no trackers shows "Cleaned for privacy".
    bool cleanLinksNote() const;
    QColor quoteBoxColor() const { return params_.isMe ? theme_.scheme.primary : theme_.scheme.surfaceContainer; }
    QColor quoteBoxForeground() const { return params_.isMe ? theme_.scheme.onPrimary : theme_.scheme.onSurface; }
    Q_INVOKABLE void explainCleanedLinks();
    // The bubble's box and the window's size, in window coordinates.
    Q_INVOKABLE void openMenu(qreal x, qreal y, qreal width, qreal height, qreal windowWidth, qreal windowHeight);
    // A double tap: the quick reaction.
    Q_INVOKABLE void quickReaction();
    Q_INVOKABLE void react(const QString& emoji);
    // Who reacted with what, in the host's sheet; taking the user's own reaction back there
    // toggles it.
    Q_INVOKABLE void showWhoReacted();
    Q_INVOKABLE void quoteTapped();
    Q_INVOKABLE void addToContacts();
    Q_INVOKABLE void startSharedChat();

    // How the body measures for the inline time; answers are cached per message, edit
    // state, length, width and theme.
    static bool shouldInlineTimestamp(const chat::Message& message, const QString& searchQuery, qreal maxWidth, bool dark);

Q_SIGNALS:
    // A thumbnail made after the bubble was built.
    void mediaItemsChanged();

private:
    QColor timeBaseColor() const;
    // GIFs, stickers and a run's time bar stand on the page: their time is drawn in the
    // page's colours.
    bool standsWithoutBubble() const {
        return kind_ == BubbleKind::gif || kind_ == BubbleKind::sticker || groupTimeBar();
    }
    // Makes the missing thumbnail of a video whose file is on this device, then shows it.
    void startMissingThumbnails();
    void makeMediaBubbles();
    // The voice or document bubble of this row, and what every own-surface bubble of the
    // row is drawn from (message_bubble_audio.cpp).
    QObject* makeAudioOrDocumentBubble();
    MediaItemInputs mediaInputs(const chat::Message& message) const;
    void showThumbnail(const QString& messageId, const QString& file);
    static QCoro::Task<> reencrypt(QPointer<MessageBubbleViewModel> self,
                                   std::function<QCoro::Task<bool>(const QString&)> reencryptInPlace, QString messageId,
                                   QPointer<SnackBarHost> snackBars);

    MessageBubbleParams params_;
    BubbleTheme theme_;
    BubbleActions actions_;
    QPointer<SnackBarHost> snackBars_;
    BubbleKind kind_;
    BubbleCorners corners_;
    BubbleColors colors_;
    TextBodyMode mode_;
    QString bodyHtml_;
    QString bodyPlain_;
    bool veryLongCut_ = false;
    QString forwardedCaption_;
    QString timeLabel_;
    QString kindText_;
    QHash<QString, QString> madeThumbnails_;  // message id → thumbnail file made for it
    QList<QObject*> mediaBubbles_;             // owned as children
    QObject* linkPreview_ = nullptr;           // owned as a child
    QObject* gif_ = nullptr;                   // owned as a child
    QObject* sticker_ = nullptr;               // owned as a child
    QObject* expiringSoon_ = nullptr;          // owned as a child
    bool inlineTime_ = false;
};

}  // namespace velm::app
