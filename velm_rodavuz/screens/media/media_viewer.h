#pragma once

#include "core/clock.h"
#include "core/date_time.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class TemporaryFileHold;
}

namespace velm::app {

class MpvPlayer;

// The full-screen views a media bubble opens over the window: one image (zoom, pan, save a
// copy to the downloads folder) or one video in the shared libmpv player (play, pause,
// seek, save a copy). One view at a time; the host screen draws it (MediaViewerHost.qml).
// QML: "import velm.widgets 1.0", the singleton MediaViewer.
class MediaViewer final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QString imageSource READ imageSource NOTIFY changed)
    Q_PROPERTY(QString caption READ caption NOTIFY changed)
    Q_PROPERTY(bool canForward READ canForward NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString busyText READ busyText NOTIFY changed)
    Q_PROPERTY(bool videoReady READ videoReady NOTIFY changed)
    Q_PROPERTY(QObject* player READ player NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool noticeError READ noticeError NOTIFY noticeChanged)

public:
    // Hands the shown picture's path to the opener's forward sheet.
    using ForwardImage = std::function<void(const QString& path)>;
    // Opens the image editor on a picture; answers the edited copy's path, or nothing.
    using EditImage = std::function<QCoro::Task<std::optional<QString>>(QString path)>;

    static MediaViewer& instance();

    QString mode() const { return mode_; }
    QString imageSource() const;
    QString caption() const { return caption_; }
    bool busy() const { return busy_; }
    QString busyText() const { return busyText_; }
    bool videoReady() const { return videoReady_; }
    QObject* player() const;
    QString notice() const { return notice_; }
    bool noticeError() const { return noticeError_; }
    QString displayPath() const { return path_; }
    bool canForward() const { return mode_ == QLatin1String("image") && onForward_ != nullptr; }

    // Without a forward action the view offers Save only.
    void showImage(const QString& path, const QString& caption, const core::DateTime& timestamp,
                   ForwardImage onForward = {});
    void showVideo(const QString& path, const QString& messageId);

    // The image view: writes a copy into the downloads folder's "velm" under a name that is
    // free, with the extension of the picture's own format, on a worker while the view shows
    // how far it is (the notice says how it ended).
    Q_INVOKABLE void saveImage();
    // The image view's "Share": the picture goes to the clipboard as a copied file (this
    // desktop has no share sheet). False when it could not: a picture gone from disk says
    // nothing, a hand-over that failed says so.
    Q_INVOKABLE bool share();
    // The image view's "Forward": the picture shown goes to the forward sheet; the view stays.
    Q_INVOKABLE void forward();
    // The image view's "Edit": the editor opens on the picture shown; an edited copy then
    // takes its place for Share, Forward and Save. The message keeps its own file.
    Q_INVOKABLE void edit();
    // The application's editor (none: Edit does nothing).
    void setImageEditor(EditImage editor) { editImage_ = std::move(editor); }
    const EditImage& imageEditor() const { return editImage_; }
    // The window's image editor opened with draw mode and only the marker's tools, as the
    // send preview's "Marker" asks; none while no window has set one.
    void setMarkerEditor(EditImage editor) { markerEditor_ = std::move(editor); }
    const EditImage& markerEditor() const { return markerEditor_; }
    // The video page's "Save to local", the same way.
    Q_INVOKABLE void saveVideo();
    // Stops the save under way; its partial file is removed.
    Q_INVOKABLE void cancelSave();
    // The saves themselves; answer the file name, empty when nothing was saved.
    static QCoro::Task<QString> saveCopy(QPointer<MediaViewer> self, bool video);
    // The image view's close, the video page's back arrow (which stops the player first).
    Q_INVOKABLE void back();
    // The image could not be decoded.
    Q_INVOKABLE void imageFailed(const QString& error);
    // Closes whatever is shown (the host screen went away).
    Q_INVOKABLE void closeAll();

Q_SIGNALS:
    void changed();
    void noticeChanged();

private:
    MediaViewer() = default;
    static QCoro::Task<> openEditor(QPointer<MediaViewer> self, EditImage editor, QString path, int generation);
    static QCoro::Task<> openVideo(QPointer<MediaViewer> self, QString path, QString messageId, int generation);
    void stopPlayer();
    void close();
    void showNotice(const QString& text, bool error, qint64 ms);
    void setBusy(bool busy, const QString& text = QString());

    QString mode_;
    QString path_;
    // An edit shown is held while it is shown: Forward and Save use it.
    std::shared_ptr<chat::TemporaryFileHold> editHold_;
    QString caption_;
    core::DateTime timestamp_;
    ForwardImage onForward_;
    EditImage editImage_;
    EditImage markerEditor_;
    QString messageId_;
    bool busy_ = false;
    QString busyText_;
    bool videoReady_ = false;
    int generation_ = 0;
    QString notice_;
    bool noticeError_ = false;
    core::TimerHandle noticeTimer_;
    std::shared_ptr<std::atomic<bool>> saving_;  // set while a save runs; true cancels it
};

}  // namespace velm::app
