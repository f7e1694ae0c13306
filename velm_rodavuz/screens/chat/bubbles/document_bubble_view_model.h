#pragma once

#include "velm_rodavuz/screens/chat/bubbles/media_item_view_model.h"

#include <QColor>
#include <QObject>
#include <QString>

namespace velm::app {

enum class SnackTone;

// The view of one document message: its file tile with the type icon and transfer
// overlay, its name and info line, the caption, the inline player of an audio file, the
// time row with the save button; a tap opens the file in the desktop's handler.
class DocumentBubbleViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString messageId READ messageId CONSTANT)
    // Which bubble file draws it (MediaBubbles.qml).
    Q_PROPERTY(QString bubbleKind READ bubbleKind CONSTANT)
    // For the shared time row (MediaTimeRow.qml): a lone bubble always shows its time.
    Q_PROPERTY(bool inMediaGroup READ inMediaGroup CONSTANT)
    Q_PROPERTY(bool showFooter READ showFooter CONSTANT)
    Q_PROPERTY(bool isMe READ isMe CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor foreground READ foreground CONSTANT)
    Q_PROPERTY(QColor timeColor READ timeColor CONSTANT)
    Q_PROPERTY(QColor seenColor READ seenColor CONSTANT)
    Q_PROPERTY(QString timeLabel READ timeLabel CONSTANT)
    Q_PROPERTY(QString statusMark READ statusMark CONSTANT)
    Q_PROPERTY(bool isStarred READ isStarred CONSTANT)
    Q_PROPERTY(bool isForwarded READ isForwarded CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QString typeIcon READ typeIcon CONSTANT)
    Q_PROPERTY(QColor tileColor READ tileColor CONSTANT)
    Q_PROPERTY(QString infoLine READ infoLine CONSTANT)
    Q_PROPERTY(QString failureReason READ failureReason CONSTANT)
    Q_PROPERTY(QString typeAndSize READ typeAndSize CONSTANT)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    Q_PROPERTY(int captionFontSize READ captionFontSize CONSTANT)
    Q_PROPERTY(QString overlay READ overlay CONSTANT)
    Q_PROPERTY(double progress READ progress CONSTANT)
    Q_PROPERTY(bool canCancelUpload READ canCancelUpload CONSTANT)
    Q_PROPERTY(bool inlinePlayer READ inlinePlayer CONSTANT)
    Q_PROPERTY(bool showActions READ showActions CONSTANT)
    Q_PROPERTY(bool canForward READ canForward CONSTANT)
    Q_PROPERTY(bool tappable READ tappable CONSTANT)
    Q_PROPERTY(QString localPath READ localPath CONSTANT)

public:
    explicit DocumentBubbleViewModel(MediaItemInputs inputs, QObject* parent = nullptr);
    ~DocumentBubbleViewModel() override;

    QString messageId() const { return in_.message.id; }
    bool inMediaGroup() const { return false; }
    bool showFooter() const { return true; }
    QString bubbleKind() const { return QStringLiteral("document"); }
    bool isMe() const { return in_.isMe; }
    QColor background() const;
    QColor foreground() const;
    QColor timeColor() const { return in_.timeColor; }
    QColor seenColor() const { return in_.seenColor; }
    QString timeLabel() const { return in_.timeLabel; }
    QString statusMark() const;
    bool isStarred() const { return in_.message.isStarred; }
    bool isForwarded() const { return in_.message.isForwarded; }
    QString displayName() const { return displayName_; }
    QString typeIcon() const;
    QColor tileColor() const;
    QString infoLine() const;
    // Why the own upload failed, when the row says so in words for the user.
    QString failureReason() const;
    QString typeAndSize() const;
    QString caption() const { return caption_; }
    int captionFontSize() const;
    QString overlay() const;
    double progress() const;
    bool canCancelUpload() const { return in_.message.uploadStatus != QStringLiteral("completed"); }
    bool inlinePlayer() const;
    bool showActions() const;
    bool canForward() const { return in_.forwardMessage != nullptr; }
    bool tappable() const { return in_.message.downloadStatus != QStringLiteral("downloading"); }
    QString localPath() const { return local_ ? path_ : QString(); }
    bool sending() const;

    // A tap on the row: the file in the desktop's handler (only on this request); when the
    // desktop cannot open it, "Open Document" offers to save it instead.
    Q_INVOKABLE void open();
    // The share button: the file onto the clipboard as a copied file (no share sheet here).
    Q_INVOKABLE bool share();
    // The forward button: the host's forward sheet for this message.
    Q_INVOKABLE void forward();
    // The save button: a copy in Downloads/velm that never replaces a file, made on a worker
    // while the "Saving…" dialog is drawn.
    Q_INVOKABLE void save();
    // The same; answers the saved file's path, empty when nothing was saved.
    static QCoro::Task<QString> saveCopy(QPointer<DocumentBubbleViewModel> self);
    Q_INVOKABLE void retryDownload();
    Q_INVOKABLE void cancelDownload();
    Q_INVOKABLE void cancelUpload();
    // The "SEND" circle on the tile: the full re-send.
    Q_INVOKABLE void retryUpload();
    // The "SEND" or "RESEND" chip of the time row.
    Q_INVOKABLE void resend();

private:
    MediaSendRequest sendRequest() const;
    QString sourceFile() const;
    void notice(const QString& text, qint64 ms, SnackTone tone) const;
    static QCoro::Task<> offerSave(QPointer<DocumentBubbleViewModel> self, QPointer<DialogService> dialogs);

    MediaItemInputs in_;
    QString path_;
    bool local_ = false;
    QString displayName_;
    QString caption_;
};

}  // namespace velm::app
