#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class TemporaryFileHold;
}

namespace velm::app {

class FrameScheduler;
class SnackBarHost;

// A page shown over the conversation before a file goes out: a caption, the view-once
// switch, send and back. It never sends by itself: on send it closes and, once the next
// frame is drawn, hands what the user chose to its opener's callback. Back sends nothing.
class SendPreviewPage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY changed)
    Q_PROPERTY(bool viewOnce READ viewOnce NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)

public:
    // "image", "video", "document" or "gallery": the page's view.
    QString kind() const { return kind_; }
    QString title() const { return title_; }
    QString caption() const { return caption_; }
    void setCaption(const QString& caption);
    bool viewOnce() const { return viewOnce_; }
    bool sending() const { return sending_; }
    bool isOpen() const { return open_; }

    Q_INVOKABLE void toggleViewOnce();
    Q_INVOKABLE void back() { close(); }
    // A second press while one send is under way does nothing.
    Q_INVOKABLE void send();

    // How the page leaves the screen's stack; the host sets it.
    void setCloser(std::function<void(SendPreviewPage*)> closer) { closer_ = std::move(closer); }

Q_SIGNALS:
    void changed();

protected:
    SendPreviewPage(QString kind, QString title, FrameScheduler& frames, QObject* parent);
    // The caption trimmed, none when nothing is left.
    std::optional<QString> trimmedCaption() const;
    // The page's own preparation (compression) and its hand-over, built when send is
    // pressed from the values of that moment; the hand-over runs after the page closed.
    virtual QCoro::Task<std::function<void()>> prepare() = 0;
    // A temporary file the page shows (a camera photo, an edited picture): the page holds it
    // until it closes, and a send of it until its hand-over ran.
    void holdDraftFile(const QString& path);

private:
    static QCoro::Task<> sendSteps(QPointer<SendPreviewPage> self);
    void close();

    QString kind_;
    QString title_;
    FrameScheduler& frames_;
    QString caption_;
    bool viewOnce_ = false;
    bool sending_ = false;
    bool open_ = true;
    std::function<void(SendPreviewPage*)> closer_;
    std::vector<std::shared_ptr<chat::TemporaryFileHold>> draftFiles_;
};

// The pages over one conversation screen: at most one preview at a time, owned here.
class SendPreviewHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* page READ pageObject NOTIFY changed)

public:
    using QObject::QObject;
    ~SendPreviewHost() override;
    // Shows the page, in place of one already shown.
    void open(std::unique_ptr<SendPreviewPage> page);
    SendPreviewPage* page() const { return page_.get(); }

Q_SIGNALS:
    void changed();

private:
    QObject* pageObject() const { return page_.get(); }
    void close(SendPreviewPage* page);
    std::unique_ptr<SendPreviewPage> page_;
};

// One picture before it is sent, with the HD switch: either way it goes through the send
// compression, at the HD tier (3000 px) or the standard one (1600 px).
class ImagePreviewScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(QString imagePath READ imagePath NOTIFY changed)
    Q_PROPERTY(QString imageUrl READ imageUrl NOTIFY changed)
    Q_PROPERTY(bool hd READ hd NOTIFY changed)

public:
    using OnSend = std::function<void(QString path, std::optional<QString> caption, bool viewOnce)>;
    ImagePreviewScreen(QString imagePath, OnSend onSend, FrameScheduler& frames, SnackBarHost& snackBars,
                       QObject* parent = nullptr);
    QString imagePath() const { return imagePath_; }
    QString imageUrl() const;
    bool hd() const { return hd_; }
    Q_INVOKABLE void toggleHd();

private:
    QCoro::Task<std::function<void()>> prepare() override;
    QString imagePath_;
    OnSend onSend_;
    SnackBarHost& snackBars_;
    bool hd_ = false;
};

// One video before it is sent: its still and a line on its size (both sizes when a smaller
// compressed copy replaced the shared file, whose still it then shows), a caption and view
// once. Send works once: the page closes and hands the video over.
class VideoPreviewScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(QString videoPath READ videoPath CONSTANT)
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(QString sizeText READ sizeText NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    // The still's file URL, empty while loading or when none could be made.
    Q_PROPERTY(QString thumbnailUrl READ thumbnailUrl NOTIFY changed)

public:
    using OnSend = std::function<void(QString path, std::optional<QString> caption, bool viewOnce,
                                      std::optional<QString> thumbnailSourceVideoPath)>;
    VideoPreviewScreen(QString videoPath, OnSend onSend, std::optional<double> originalSizeMB,
                       std::optional<double> compressedSizeMB, std::optional<QString> thumbnailSourcePath,
                       FrameScheduler& frames, QObject* parent = nullptr);
    QString videoPath() const { return videoPath_; }
    QString fileName() const;
    // "Original: 12.35 MB  →  Sending: 3.20 MB", "Size: 3.00 MB" or "Video ready to send".
    QString sizeText() const;
    bool loading() const { return loading_; }
    QString thumbnailUrl() const;
    const std::optional<QString>& thumbnailPath() const { return thumbnailPath_; }
    const std::optional<double>& originalSizeMB() const { return originalSizeMB_; }
    const std::optional<double>& compressedSizeMB() const { return compressedSizeMB_; }
    const std::optional<QString>& thumbnailSourcePath() const { return thumbnailSourcePath_; }
    // "vprev_<hash>.jpg" of the still's source.
    static QString thumbnailFileName(const QString& source);

private:
    static QCoro::Task<> load(QPointer<VideoPreviewScreen> self, QString videoPath, QString source);
    QCoro::Task<std::function<void()>> prepare() override;
    QString videoPath_;
    OnSend onSend_;
    std::optional<double> originalSizeMB_;
    std::optional<double> compressedSizeMB_;
    std::optional<QString> thumbnailSourcePath_;
    std::optional<double> measuredSizeMB_;
    std::optional<QString> thumbnailPath_;
    bool loading_ = true;
};

// One document before it is sent: its name, type and size, and a caption.
class DocumentPreviewScreen final : public SendPreviewPage {
    Q_OBJECT
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(QString mimeType READ mimeType CONSTANT)
    Q_PROPERTY(QString sizeText READ sizeText CONSTANT)
    // "PDF Document", "Word Document", ... and the glyph of the type's icon.
    Q_PROPERTY(QString typeText READ typeText CONSTANT)
    Q_PROPERTY(QString typeIcon READ typeIcon CONSTANT)

public:
    using OnSend = std::function<void(QString path, QString fileName, QString mimeType, std::optional<QString> caption)>;
    DocumentPreviewScreen(QString path, QString fileName, QString mimeType, qint64 fileSize, OnSend onSend,
                          FrameScheduler& frames, QObject* parent = nullptr);
    QString fileName() const { return fileName_; }
    QString mimeType() const { return mimeType_; }
    QString sizeText() const;
    QString typeText() const { return documentTypeText(fileName_, mimeType_); }
    QString typeIcon() const { return documentTypeIcon(fileName_, mimeType_); }
    // The label looks for an extension anywhere in the name, the icon only at its end.
    static QString documentTypeText(const QString& fileName, const QString& mimeType);
    static QString documentTypeIcon(const QString& fileName, const QString& mimeType);

private:
    QCoro::Task<std::function<void()>> prepare() override;
    QString path_;
    QString fileName_;
    QString mimeType_;
    qint64 fileSize_ = 0;
    OnSend onSend_;
};

// A size as the previews write it: "512 B", "12.4 KB", "3.1 MB", "1.0 GB".
QString previewSizeText(qint64 bytes);

}  // namespace velm::app
