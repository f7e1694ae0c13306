#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"

#include "velm_chat/services/data/preview_text.h"

#include "velm_rodavuz/screens/chat/bubbles/contact_card.h"
#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/message_link_preview_card.h"
#include "velm_rodavuz/screens/chat/bubbles/read_more_fit.h"
#include "velm_rodavuz/screens/chat/bubbles/sticker_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/upload_state.h"

#include "core/async.h"
#include "velm_chat/services/inbound/notification_texts.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/bidi_text_handler.h"
#include "velm_chat/utils/emoji_text.h"
#include "velm_chat/utils/message_spans.h"
#include "velm_chat/utils/url_detection.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_timestamp.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"
#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"
#include "velm_rodavuz/screens/chat/bubbles/video_thumbnail_memo.h"
#include "velm_rodavuz/screens/chat/bubbles/system_notice.h"
#include "velm_rodavuz/screens/chat/bubbles/media_download_state.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/group_sender_color.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFont>
#include <QFontMetricsF>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QVariantMap>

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

// The words the bubble draws: an unreadable text shows the placeholder, never an empty bubble.
QString content(const chat::Message& m) { return chat::preview_text::shownContent(m); }

chat::mention_parser::NameLookup lookupIn(QHash<QString, QString> names) {
    return [names](const QString& id) -> std::optional<QString> {
        auto it = names.constFind(id);
        if (it == names.constEnd()) return std::nullopt;
        return *it;
    };
}

QString mediaLabel(const chat::Message& m, BubbleKind kind) {
    switch (kind) {
    case BubbleKind::image: return QStringLiteral("Photo");
    case BubbleKind::video: return QStringLiteral("Video");
    case BubbleKind::gif: return QStringLiteral("GIF");
    case BubbleKind::sticker: return QStringLiteral("Sticker");
    case BubbleKind::voice: return QStringLiteral("Voice message");
    case BubbleKind::document: {
        const QString name = m.originalFilename.value_or(QString()).trimmed();
        return name.isEmpty() ? QStringLiteral("Document") : name;
    }
    default: return QString();
    }
}

QString kindTextOf(const chat::Message& m, BubbleKind kind, const MessageBubbleParams& p) {
    if (kind == BubbleKind::system) {
        const SystemNotice notice = systemNoticeFor(m, SystemNoticeContext{p.currentUserId, p.isGroup ? &p.groupSenderNames : nullptr, p.use24Hour});
        return notice.chip ? notice.text : notice.title;
    }
    if (kind == BubbleKind::contact) return chat::notification_texts::contactName(content(m));
    return mediaLabel(m, kind);
}

// The existing file a row's stored path names, or empty. The path is the sender's word: only
// a file in the media folders counts.
QString localFile(const std::optional<QString>& path) {
    if (!path || path->isEmpty() || chat::MediaPathResolver::isRemote(*path)) return QString();
    QString file;
    try {
        file = chat::MediaPathResolver::resolve(path->startsWith(QLatin1String("file:")) ? QUrl(*path).toLocalFile() : *path);
    } catch (const std::exception&) {
        return QString();
    }
    return QFileInfo(file).isFile() ? file : QString();
}

// A picture the row can show from this device: the thumbnail of a video, else the file of
// an image, GIF or sticker.
QString localPicture(const chat::Message& m, BubbleKind kind) {
    std::optional<QString> path;
    if (kind == BubbleKind::video) path = m.videoThumbnailPath;
    else if (kind == BubbleKind::image || kind == BubbleKind::gif || kind == BubbleKind::sticker) path = m.mediaPath;
    const QString file = localFile(path);
    return file.isEmpty() ? QString() : QUrl::fromLocalFile(file).toString();
}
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
    const chat::mention_parser::NameLookup lookup = lookupIn(params_.mentionNames);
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
    case TextBodyMode::userShare: {
        const std::optional<VelmUserRef> share = tryParseVelmUserShare(text);
        std::optional<QString> known = actions_.userShareLabel ? actions_.userShareLabel(share->username) : std::nullopt;
        const QString label = known && !known->trimmed().isEmpty() ? known->trimmed() : share->name;
        bodyPlain_ = label + QStringLiteral(" (@") + share->username + QLatin1Char(')');
        const QColor lead = colors_.foreground;
        bodyHtml_ = QStringLiteral("<span style=\"font-style:italic; font-size:12px; color:rgba(%1,%2,%3,0.75)\">velm user: </span>"
                                   "<span style=\"font-size:16px\">%4</span>")
                        .arg(lead.red())
                        .arg(lead.green())
                        .arg(lead.blue())
                        .arg(bodyPlain_.toHtmlEscaped());
        break;
    }
    case TextBodyMode::searchHit:
        bodyPlain_ = text;
        bodyHtml_ = searchHitHtml(text, params_.searchQuery);
        break;
    case TextBodyMode::veryLong:
        bodyPlain_ = chat::message_spans::veryLongPreview(text, lookup);
        veryLongCut_ = bodyPlain_.size() < chat::mention_parser::stripMentionMarkup(text, lookup).size();
        break;
    case TextBodyMode::rich:
        bodyPlain_ = chat::mention_parser::stripMentionMarkup(text, lookup);
        bodyHtml_ = richBodyHtml(text, lookup, style);
        break;
    }
    timeLabel_ = formatBubbleTimestamp(params_.message.createdAt, params_.use24Hour);
    kindText_ = kindTextOf(params_.message, kind_, params_);
    inlineTime_ = shouldInlineTimestamp(params_.message, params_.searchQuery, maxWidth(), theme_.dark);
    makeMediaBubbles();
    startMissingThumbnails();
    if (const std::optional<QString> link = MessageLinkPreviewCard::previewedLink(params_.message)) {
        auto tapped = [this](const QString& url) { activateLink(QStringLiteral("link:") + url); };
        linkPreview_ = new MessageLinkPreviewCard(*link, tapped, this);
    }
    if (kind_ == BubbleKind::gif) gif_ = new GifBubbleModel(params_.message.content, theme_.windowWidth, this);
    if (kind_ == BubbleKind::sticker)
        sticker_ = new StickerBubbleModel(params_.message, params_.isMe, localPicture(params_.message, kind_), this);
    if (kind_ == BubbleKind::text && actions_.expiringSoonMark)
        expiringSoon_ = actions_.expiringSoonMark(params_.message, this);
}

void MessageBubbleViewModel::makeMediaBubbles() {
    if (kind_ == BubbleKind::voice || kind_ == BubbleKind::document) {
        mediaBubbles_.append(makeAudioOrDocumentBubble());
        return;
    }
    if (kind_ != BubbleKind::image && kind_ != BubbleKind::video) return;
    const bool grouped = params_.runMessages.size() > 1;
    const std::vector<chat::Message> one{params_.message};
    for (const chat::Message& m : grouped ? params_.runMessages : one) {
        const BubbleKind kind = bubbleKindOf(m.type);
        if (kind != BubbleKind::image && kind != BubbleKind::video) continue;
        MediaItemInputs in = mediaInputs(m);
        const auto position = grouped ? params_.mediaGroupPositions.constFind(m.id) : params_.mediaGroupPositions.constEnd();
        const bool inGroup = position != params_.mediaGroupPositions.constEnd();
        in.inMediaGroup = inGroup;
        // In a run only its newest item carries the time.
        in.showFooter = !inGroup || (*position == MediaGroupPosition::first && !params_.useExternalGroupTimeBar);
        in.timeLabel = inGroup ? formatBubbleTimestamp(m.createdAt, params_.use24Hour) : timeLabel_;
        mediaBubbles_.append(new MediaItemViewModel(std::move(in), this));
    }
}

QString MessageBubbleViewModel::runCaption() const {
    if (mediaBubbles_.size() < 2) return {};
    QStringList captions;
    for (QObject* bubble : mediaBubbles_) {
        const QString caption = static_cast<MediaItemViewModel*>(bubble)->caption();
        if (!caption.trimmed().isEmpty()) captions << caption;
    }
    return captions.join(QLatin1Char('\n'));
}

bool MessageBubbleViewModel::runCaptionRightToLeft() const {
    return chat::BidiTextHandler::getTextDirection(runCaption()) == chat::TextDirection::rtl;
}

void MessageBubbleViewModel::startMissingThumbnails() {
    const std::vector<chat::Message> one{params_.message};
    for (const chat::Message& m : params_.runMessages.empty() ? one : params_.runMessages) {
        if (bubbleKindOf(m.type) != BubbleKind::video || !localPicture(m, BubbleKind::video).isEmpty()) continue;
        QString video = localFile(m.mediaPath);
        if (video.isEmpty() && !params_.isMe) video = media_bubble_files::cachedVideo(m.id);
        if (video.isEmpty()) continue;
        const QString id = m.id;
        const std::optional<QString> known =
            video_thumbnail_memo::request(id, video, this, [this, id](const QString& file) { showThumbnail(id, file); });
        if (known) showThumbnail(id, *known);
    }
}

void MessageBubbleViewModel::showThumbnail(const QString& messageId, const QString& file) {
    const QString url = QUrl::fromLocalFile(file).toString();
    madeThumbnails_.insert(messageId, url);
    for (QObject* bubble : mediaBubbles_) {
        auto* item = static_cast<MediaItemViewModel*>(bubble);
        if (item->messageId() == messageId) item->setThumbnail(url);
    }
    Q_EMIT mediaItemsChanged();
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
    case TextBodyMode::userShare: return QStringLiteral("userShare");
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
    // The writer's own words decide, not the names mentioned in them: a Hebrew name in an
    // English text keeps it left-to-right.
    if (mode_ == TextBodyMode::rich || mode_ == TextBodyMode::veryLong) {
        static const QRegularExpression mention(QStringLiteral("@\\[[^\\]]*\\]"));
        QString own = content(params_.message);
        own.remove(mention);
        for (const char32_t c : own.toUcs4()) {
            const QChar::Direction d = QChar::direction(c);
            if (d == QChar::DirL) return false;
            if (d == QChar::DirR || d == QChar::DirAL) return true;
        }
    }
    return BidiTextHandler::getTextDirection(bodyPlain_) == TextDirection::rtl;
}

QVariantMap MessageBubbleViewModel::readMorePreview(qreal width) const {
    QFont body;
    body.setPixelSize(16);
    QFont label = body;
    label.setPixelSize(17);
    label.setWeight(QFont::ExtraBold);
    label.setItalic(true);
    const ReadMoreFit fit = fitReadMore(bodyPlain_, veryLongCut_, body, label, width,
                                        bodyRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    auto html = [](const QString& plain) {
        return plain.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    const QString open = QStringLiteral("<span style=\"white-space:pre-wrap\">");
    const QString close = QStringLiteral("</span>");
    if (!fit.truncated) return {{"truncated", false}, {"html", open + html(fit.prefix) + close}};
    const QString link = QStringLiteral("<a href=\"velm-read-more:\" style=\"color:%1; text-decoration:none; "
                                        "font-size:17px; font-weight:800; font-style:italic\">Read&nbsp;more</a>")
                             .arg(readMoreColor().name());
    const QString lead = fit.prefix.isEmpty() ? QString() : html(fit.prefix) + QStringLiteral("&#8230;&nbsp;");
    return {{"truncated", true}, {"html", open + lead + link + close}};
}

bool MessageBubbleViewModel::captionRightToLeft() const {
    return BidiTextHandler::getTextDirection(forwardedCaption_) == TextDirection::rtl;
}

QColor MessageBubbleViewModel::timeBaseColor() const {
    return bareEmoji() || standsWithoutBubble() ? theme_.scheme.onSurface : colors_.foreground;
}

bool MessageBubbleViewModel::cleanLinksNote() const {
    return kind_ == BubbleKind::text && contentHasCleanLinks(params_.message.id, params_.message.content.value_or(QString()));
}

void MessageBubbleViewModel::explainCleanedLinks() {
    if (actions_.explainCleanedLinks) actions_.explainCleanedLinks();
}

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

QString MessageBubbleViewModel::failureReason() const { return sendFailureReason(params_.message, params_.isMe); }

QString MessageBubbleViewModel::groupBarSender() const {
    if (!groupTimeBar() || !params_.isGroup || params_.isMe) return {};
    return senderName().isEmpty() ? QStringLiteral("Member") : senderName();
}

QString MessageBubbleViewModel::groupBarTime() const {
    return groupTimeBar() ? formatBubbleTimestamp(params_.runMessages.back().createdAt, params_.use24Hour) : QString();
}

QString MessageBubbleViewModel::threadTooltip() const {
    if (params_.threadReplyCount == 1) return QStringLiteral("1 reply");
    return QString::number(params_.threadReplyCount) + QStringLiteral(" replies");
}

QString MessageBubbleViewModel::accessibleText() const {
    QString who = params_.isMe ? QStringLiteral("You") : senderName();
    const QString body = kindText_.isEmpty() ? bodyPlain_ : kindText_;
    QString text = who.isEmpty() ? body : who + QStringLiteral(": ") + body;
    return text + QStringLiteral(", ") + timeLabel_;
}

QVariantList MessageBubbleViewModel::mediaItems() const {
    QVariantList out;
    if (kind_ == BubbleKind::text || kind_ == BubbleKind::system || kind_ == BubbleKind::contact) return out;
    const std::vector<chat::Message> one{params_.message};
    for (const chat::Message& m : params_.runMessages.empty() ? one : params_.runMessages) {
        const BubbleKind kind = bubbleKindOf(m.type);
        QVariantMap item;
        item.insert(QStringLiteral("messageId"), m.id);
        const QString made = madeThumbnails_.value(m.id);
        item.insert(QStringLiteral("source"), made.isEmpty() ? localPicture(m, kind) : made);
        item.insert(QStringLiteral("label"), mediaLabel(m, kind));
        item.insert(QStringLiteral("downloadText"), media_download_state::caption(m));
        item.insert(QStringLiteral("downloadProgress"), media_download_state::progress(m));
        item.insert(QStringLiteral("canDownload"), media_download_state::canStartDownload(m));
        const bool captioned = kind == BubbleKind::image || kind == BubbleKind::video;
        item.insert(QStringLiteral("caption"), captioned ? chat::view_once_utils::stripViewOnceMarker(m.content).trimmed()
                                                         : QString());
        const UploadState upload = uploadStateOf(m, params_.isMe);
        item.insert(QStringLiteral("uploadText"), upload.text);
        item.insert(QStringLiteral("uploading"), upload.active);
        item.insert(QStringLiteral("uploadProgress"), upload.progress);
        out.append(item);
    }
    return out;
}

QString MessageBubbleViewModel::quoteText() const {
    const QString preview = params_.message.replyPreview.value_or(QString()).trimmed();
    return preview.isEmpty() ? QStringLiteral("Message not available") : preview;
}

void MessageBubbleViewModel::downloadMedia(const QString& messageId) {
    const std::vector<chat::Message> one{params_.message};
    for (const chat::Message& m : params_.runMessages.empty() ? one : params_.runMessages) {
        if (m.id == messageId) media_download_state::tap(m);
    }
}

void MessageBubbleViewModel::retry() {
    const chat::Message& m = params_.message;
    if (kind_ == BubbleKind::sticker) {
        // A sticker's file is not sent again from here; one a recipient could not decrypt
        // is encrypted again in place.
        Logger::info(QStringLiteral("🔄 STICKER BUBBLE: Retry send tapped for ") + m.id);
        if (mark() == StatusMark::resend && actions_.reencryptInPlace) {
            core::start(reencrypt(QPointer<MessageBubbleViewModel>(this), actions_.reencryptInPlace, m.id, snackBars_),
                        QStringLiteral("bubble.reencrypt"));
        }
        return;
    }
    Logger::info((kind_ == BubbleKind::gif ? QStringLiteral("🔄 GIF BUBBLE: Retry send tapped for ")
                                           : QStringLiteral("🔄 TEXT BUBBLE: Retry send tapped for ")) +
                 m.id);
    // The row's own words: a placeholder is never sent.
    const QString text = m.content.value_or(QString());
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
    snackBars->show(QStringLiteral("Could not resend. Check connection or try again."), 4000, SnackTone::Error);
}

void MessageBubbleViewModel::activateLink(const QString& href) {
    if (href.startsWith(QLatin1String("mention:"))) {
        const QString userId = href.mid(8);
        if (actions_.mentionTapped && userId != chat::mention_parser::kMentionAll) actions_.mentionTapped(userId);
        return;
    }
    if (!href.startsWith(QLatin1String("link:")) || !actions_.linkTapped) return;
    actions_.linkTapped(openableLink(href.mid(5)));
}

QString MessageBubbleViewModel::openableLink(const QString& matched) {
    QString link = matched;
    if (!link.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !link.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        link.prepend(QStringLiteral("https://"));
    return link;
}

void MessageBubbleViewModel::openThread() {
    if (threadChipVisible()) actions_.openThread();
}

void MessageBubbleViewModel::readMore() {
    if (!actions_.readMore) return;
    const chat::mention_parser::NameLookup lookup = lookupIn(params_.mentionNames);
    LongMessageView view;
    view.text = chat::mention_parser::stripMentionMarkup(content(params_.message), lookup);
    view.foreground = colors_.foreground;
    view.background = background();
    view.rightToLeft = bodyRightToLeft();
    if (auto tapped = actions_.linkTapped)
        view.linkTapped = [tapped](const QString& href) {
            if (href.startsWith(QLatin1String("link:"))) tapped(openableLink(href.mid(5)));
        };
    actions_.readMore(view);
}

bool MessageBubbleViewModel::shouldInlineTimestamp(const chat::Message& m, const QString& searchQuery, qreal maxWidth,
                                                   bool dark) {
    const QString text = content(m);
    if (text.isEmpty() || text.size() > kInlineTimeMaxUnits || chat::url_detection::containsUrl(text)) return false;
    if (m.isForwarded || m.replyToMessageId) return false;
    // A shared user's card is laid out with the time on a line of its own, above its action.
    if (tryParseVelmUserShare(text)) return false;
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
