#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/media_transfer_hooks.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// What an image or video bubble is drawn from besides its row.
struct MediaItemInputs {
    chat::Message message;
    bool isMe = false;
    bool inMediaGroup = false;
    bool showFooter = true;
    QString timeLabel;
    QColor foreground;
    QColor background;
    QColor timeColor;
    QColor seenColor;
    bool dark = false;
    qreal windowWidth = 800;
    std::function<QCoro::Task<bool>(const QString&)> reencryptInPlace;
    QPointer<SnackBarHost> snackBars;
    // The host's dialogs (a document's "Open Document" question and save progress); none: notices only.
    QPointer<DialogService> dialogs;
    // The forward sheet for this message (a document's forward button); none: no forward.
    std::function<void()> forwardMessage;
    // Opens a file in the desktop's handler (documents); false when it could not.
    std::function<bool(const QUrl&)> openFile;
    // The full-screen image's "Forward": this message with the picture shown; none: no Forward.
    std::function<void(const QString& imagePath)> forwardImage;
    // The host counts this view-once message as consumed.
    bool viewOnceConsumed = false;
    // The user's own view-once message was delivered: the host consumes it (deletes it
    // here); none: the bubble leaves it to another host.
    std::function<void(const QString& messageId)> viewOnceConsumedBy;
    // The active search term when this message is a hit; its caption shows it.
    QString searchTerm;
    // The caption of the message's optimistic copy, for a row whose own caption is blank.
    std::optional<QString> storedCaption;
    // Opens a local video full screen; throws when it cannot. None: the media viewer.
    std::function<void(const QString& path, const QString& messageId)> openVideo;
    // A tapped picture opens the conversation's gallery on it; none: the single image view.
    std::function<void(const QString& messageId, const QString& conversationId)> openGallery;
};

// The view of one image or video message: its box with the remembered size, the overlay of
// its transfer state (upload ring, failed send, download button, ring or failure, play
// glyph), its badges, caption and time row; and the taps: open full screen, cancel or
// retry transfers, send again.
class MediaItemViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString messageId READ messageId CONSTANT)
    Q_PROPERTY(bool isVideo READ isVideo CONSTANT)
    Q_PROPERTY(bool isMe READ isMe CONSTANT)
    Q_PROPERTY(bool inMediaGroup READ inMediaGroup CONSTANT)
    Q_PROPERTY(bool showFooter READ showFooter CONSTANT)
    Q_PROPERTY(qreal boxWidth READ boxWidth CONSTANT)
    Q_PROPERTY(qreal boxHeight READ boxHeight CONSTANT)
    Q_PROPERTY(int decodeSize READ decodeSize CONSTANT)
    Q_PROPERTY(QString source READ source NOTIFY sourceChanged)
    Q_PROPERTY(QString state READ state CONSTANT)
    Q_PROPERTY(double progress READ progress CONSTANT)
    Q_PROPERTY(QString progressText READ progressText CONSTANT)
    Q_PROPERTY(QString uploadText READ uploadText CONSTANT)
    Q_PROPERTY(QString failureReason READ failureReason CONSTANT)
    Q_PROPERTY(bool canCancelUpload READ canCancelUpload CONSTANT)
    Q_PROPERTY(bool mobileDataHint READ mobileDataHint CONSTANT)
    Q_PROPERTY(QString failureTitle READ failureTitle CONSTANT)
    Q_PROPERTY(QString sizeBadge READ sizeBadge CONSTANT)
    Q_PROPERTY(QString durationText READ durationText CONSTANT)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    // The caption with the search hits marked (rich text), empty without a search term.
    Q_PROPERTY(QString captionHtml READ captionHtml CONSTANT)
    Q_PROPERTY(bool captionRightToLeft READ captionRightToLeft CONSTANT)
    Q_PROPERTY(int captionFontSize READ captionFontSize CONSTANT)
    Q_PROPERTY(QString timeLabel READ timeLabel CONSTANT)
    Q_PROPERTY(QColor foreground READ foreground CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor timeColor READ timeColor CONSTANT)
    Q_PROPERTY(QColor seenColor READ seenColor CONSTANT)
    Q_PROPERTY(QString statusMark READ statusMark CONSTANT)
    Q_PROPERTY(bool isStarred READ isStarred CONSTANT)
    Q_PROPERTY(bool isForwarded READ isForwarded CONSTANT)
    Q_PROPERTY(bool isViewOnce READ isViewOnce CONSTANT)
    Q_PROPERTY(bool viewOnceConsumed READ viewOnceConsumed CONSTANT)
    Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

public:
    explicit MediaItemViewModel(MediaItemInputs inputs, QObject* parent = nullptr);
    ~MediaItemViewModel() override;

    QString messageId() const { return in_.message.id; }
    bool isVideo() const { return video_; }
    bool isMe() const { return in_.isMe; }
    bool inMediaGroup() const { return in_.inMediaGroup; }
    bool showFooter() const { return in_.showFooter; }
    qreal boxWidth() const { return box_.width(); }
    qreal boxHeight() const { return box_.height(); }
    int decodeSize() const;
    QString source() const { return source_; }
    QString state() const { return state_; }
    double progress() const;
    QString progressText() const;
    QString uploadText() const;
    // Why the own upload failed, when the row says so in words for the user.
    QString failureReason() const;
    bool canCancelUpload() const;
    bool mobileDataHint() const { return media_bubble_rules::showsMobileDataHint(facts_); }
    QString failureTitle() const;
    QString sizeBadge() const;
    QString durationText() const;
    QString caption() const { return caption_; }
    QString captionHtml() const;
    bool captionRightToLeft() const;
    int captionFontSize() const;
    QString timeLabel() const { return in_.timeLabel; }
    QColor foreground() const { return in_.foreground; }
    QColor background() const;
    QColor timeColor() const { return in_.timeColor; }
    QColor seenColor() const { return in_.seenColor; }
    QString statusMark() const;
    bool isStarred() const { return in_.message.isStarred; }
    bool isForwarded() const { return in_.message.isForwarded; }
    bool isViewOnce() const { return viewOnce_; }
    bool viewOnceConsumed() const { return in_.viewOnceConsumed; }
    QString accessibleName() const;

    // A thumbnail made after the bubble was built.
    void setThumbnail(const QString& fileUrl);

    // The tap on the picture: the full-screen image view or video player.
    Q_INVOKABLE void open();
    Q_INVOKABLE void cancelUpload();
    // The failed-send or retry-upload overlay: the full re-send.
    Q_INVOKABLE void retryUpload();
    // The "SEND" or "RESEND" chip.
    Q_INVOKABLE void resend();
    Q_INVOKABLE void startDownload();
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void cancelDownload();

    // The laid-out size of an image: this process's memo, the remembered size of an
    // earlier run, else the local file's own size (remembered from then on), else none.
    static std::optional<QSizeF> imageLayoutSize(const QString& messageId, bool inMediaGroup, const QString& localPath);

Q_SIGNALS:
    void sourceChanged();

private:
    QString who() const { return video_ ? QStringLiteral("VIDEO BUBBLE") : QStringLiteral("IMAGE BUBBLE"); }
    MediaSendRequest sendRequest() const;
    void openVideo();
    void openLocalVideo();
    // An own view-once message that was delivered is consumed once per process.
    void consumeDeliveredViewOnce();
    bool hint(const QString& text, qint64 ms) const;

    MediaItemInputs in_;
    bool video_ = false;
    bool viewOnce_ = false;
    QString path_;  // resolved media path (local file or remote URL), empty for none
    QString caption_;
    media_bubble_rules::MediaRowFacts facts_;
    QSizeF box_;
    QString source_;
    QString state_;
};

}  // namespace velm::app
