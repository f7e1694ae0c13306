/*
 * Shows one picture or video at a time through a single viewer for the whole process; mode_ is
 * "image", "video" or empty when closed. Every show and every close raises generation_, and the
 * coroutines that open a video or an editor compare it after their wait to learn whether their
 * view is still the current one. Videos play on a shared player that is reused from one to the
 * next. Saving runs a copy job with a cancel flag and progress reports, and may outlast the view
 * it was started from.
 */
#include "velm_rodavuz/screens/media/media_viewer.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/utils/message_id_form.h"
#include "velm_rodavuz/services/file_share.h"
#include "velm_rodavuz/services/saved_media_location.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/media_batch_save.h"
#include "velm_rodavuz/widgets/mpv_player.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <QUrl>
#include <QtQml/qqml.h>

#include <stdexcept>

namespace velm::app {

namespace {
const QString kTag = QStringLiteral("velm_chat");
constexpr qint64 kDefaultNoticeMs = 4000;

void registerForViews() {
    qmlRegisterSingletonType<MediaViewer>("velm.widgets", 1, 0, "MediaViewer", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QObject* viewer = &MediaViewer::instance();
        // Without this the QML engine would own the object and delete it along with itself, while
        // C++ code still uses the same instance.
        QJSEngine::setObjectOwnership(viewer, QJSEngine::CppOwnership);
        return viewer;
    });
}
}  // namespace
// Runs the registration when the QCoreApplication is constructed, so the type is known before a
// view that imports it is loaded.
Q_COREAPP_STARTUP_FUNCTION(registerForViews)

MediaViewer& MediaViewer::instance() {
    static MediaViewer* viewer = new MediaViewer();  // lives as long as the process
    return *viewer;
}

QString MediaViewer::imageSource() const {
    // The view gets a file URL instead of a bare path, in which a character such as "#" would be
    // read as URL syntax.
    return mode_ == QLatin1String("image") ? QUrl::fromLocalFile(path_).toString() : QString();
}

QObject* MediaViewer::player() const {
    // hasShared() is asked first, so that merely reading this property does not create a player.
    return mode_ == QLatin1String("video") && MpvPlayer::hasShared() ? MpvPlayer::shared() : nullptr;
}

void MediaViewer::showImage(const QString& path, const QString& caption, const core::DateTime& timestamp,
                            ForwardImage onForward) {
    // Has to come before mode_ is overwritten, as the old mode tells whether something is playing.
    if (mode_ == QLatin1String("video")) stopPlayer();
    // Makes a video opening or an editor that is still waiting discard its result.
    ++generation_;
    mode_ = QStringLiteral("image");
    path_ = path;
    // The hold belongs to an edited file shown earlier; with a new path_ it is no longer needed.
    editHold_.reset();
    caption_ = caption;
    timestamp_ = timestamp;
    onForward_ = std::move(onForward);
    videoReady_ = false;
    Logger::info(QStringLiteral("IMGVIEW_DEBUG: Building fullscreen image view for: ") + path_, kTag);
    Q_EMIT changed();
}

void MediaViewer::showVideo(const QString& path, const QString& messageId) {
    // A video that is already playing is not stopped here: openVideo() opens the new file on the
    // same player.
    ++generation_;
    mode_ = QStringLiteral("video");
    path_ = path;
    editHold_.reset();
    caption_.clear();
    onForward_ = nullptr;
    messageId_ = messageId;
    videoReady_ = false;
    // Emitted before the player is ready, so the view can switch at once and wait for videoReady_.
    Q_EMIT changed();
    core::start(openVideo(QPointer<MediaViewer>(this), path, messageId, generation_), QStringLiteral("video player"));
}

// Works on copies and a QPointer, since the viewer may have moved on to something else during the
// wait. The generation is the one showVideo() had just set.
QCoro::Task<> MediaViewer::openVideo(QPointer<MediaViewer> self, QString path, QString messageId, int generation) {
    Logger::info(QStringLiteral("VIDVIEW_DEBUG [1/4]: initState for ") + messageId, kTag);
    try {
        if (!MpvPlayer::hasShared()) Logger::info(QStringLiteral("VIDVIEW_DEBUG [2/4]: Creating new shared Player..."), kTag);
        else Logger::info(QStringLiteral("VIDVIEW_DEBUG [2/4]: Reusing shared Player"), kTag);
        MpvPlayer* player = MpvPlayer::shared();
        // A player may have come into being on the line above, so player() can now answer non-null
        // and the view has to read it again.
        if (self) Q_EMIT self->changed();
        Logger::info(QStringLiteral("VIDVIEW_DEBUG [3/4]: Opening: ") + path, kTag);
        auto opening = player->open(path);
        co_await std::move(opening);
        // The player is shared, so the speed is set afresh instead of relying on what the last use
        // left.
        player->setRate(1.0);
        player->play();
        Logger::info(QStringLiteral("VIDVIEW_DEBUG [3/4]: Video opened and playing"), kTag);
        // If this was opening 5 and the user went back meanwhile, generation_ is 6 and mode_ is
        // empty, so the player that has just started must be stopped. If another video was shown
        // instead, mode_ is "video" and the player is left to that opening.
        if (!self || self->generation_ != generation) {
            Logger::warning(QStringLiteral("VIDVIEW_DEBUG: Not mounted, stopping player"), kTag);
            // A later opening reuses the player and opens its own file on it.
            if (!self || self->mode_ != QLatin1String("video")) player->stop();
            co_return;
        }
        self->videoReady_ = true;
        Q_EMIT self->changed();
        Logger::info(QStringLiteral("VIDVIEW_DEBUG [4/4]: Video initialized OK"), kTag);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("VIDVIEW_DEBUG: ERROR init: ") + error, kTag);
        // The player is discarded after an error, so the next showVideo() begins with a new one.
        MpvPlayer::destroyShared();
        if (self && self->generation_ == generation) {
            // close() does not touch the notice, so the message stays visible after the view has
            // gone.
            self->close();
            self->showNotice(QStringLiteral("Failed to load video: ") + error, true, kDefaultNoticeMs);
        }
    }
}

void MediaViewer::stopPlayer() {
    Logger::info(QStringLiteral("VIDVIEW_DEBUG: Stopping player..."), kTag);
    // Returns early because shared() would create a player just to stop it.
    if (!MpvPlayer::hasShared()) return;
    MpvPlayer* player = MpvPlayer::shared();
    player->setRate(1.0);
    player->stop();
    Logger::info(QStringLiteral("VIDVIEW_DEBUG: Player stopped OK"), kTag);
}

void MediaViewer::back() {
    // Tested before close(), which clears mode_.
    if (mode_ == QLatin1String("video")) {
        Logger::info(QStringLiteral("VIDVIEW_DEBUG: AppBar back - stopping player"), kTag);
        stopPlayer();
    }
    close();
}

void MediaViewer::closeAll() {
    if (mode_ == QLatin1String("video")) stopPlayer();
    close();
}

void MediaViewer::close() {
    // Closing twice is harmless: the second call neither raises generation_ nor emits.
    if (mode_.isEmpty()) return;
    ++generation_;
    mode_.clear();
    path_.clear();
    editHold_.reset();
    caption_.clear();
    onForward_ = nullptr;
    videoReady_ = false;
    // Only the progress display is dropped. A running save keeps its saving_ flag, copies on and
    // still shows its final notice.
    busy_ = false;
    Q_EMIT changed();
}

void MediaViewer::imageFailed(const QString& error) {
    Logger::error(QStringLiteral("IMGVIEW_DEBUG: ERROR loading image: ") + error, kTag);
}

void MediaViewer::setBusy(bool busy, const QString& text) {
    busy_ = busy;
    busyText_ = text;
    Q_EMIT changed();
}

void MediaViewer::showNotice(const QString& text, bool error, qint64 ms) {
    notice_ = text;
    noticeError_ = error;
    Q_EMIT noticeChanged();
    // When the time is up only the text is cleared; an empty notice_ is what means "no notice",
    // whatever noticeError_ says.
    noticeTimer_ = core::clock().singleShot(ms, [this] {
        notice_.clear();
        Q_EMIT noticeChanged();
    });
}

void MediaViewer::saveImage() {
    if (mode_ != QLatin1String("image")) return;
    core::start(QStringLiteral("viewer image save"), [this] { return saveCopy(QPointer<MediaViewer>(this), false); });
}

void MediaViewer::saveVideo() {
    if (mode_ != QLatin1String("video")) return;
    core::start(QStringLiteral("viewer video save"), [this] { return saveCopy(QPointer<MediaViewer>(this), true); });
}

void MediaViewer::cancelSave() {
    // Only a request: the flag is shared with the copy job, which ends by throwing SaveCancelled.
    // With no save running saving_ is null and nothing happens.
    if (saving_) *saving_ = true;
}

namespace {
// The image's copy, named after the picture's own format; answers the file name.
QString copyImage(const QString& path, const core::DateTime& timestamp, const SavedMediaLocation::CopyProgress& step) {
    QFile in(path);
    if (!QFileInfo(path).isFile()) {
        Logger::error(QStringLiteral("IMGSAVE_DEBUG: Image file does not exist: ") + path, kTag);
        throw std::runtime_error("Image file not found");
    }
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    // The format shows in the first bytes.
    const QByteArray head = in.read(64);
    // The head is all that is needed from this handle; copyToNewFile() gets the path and does the
    // copying itself.
    in.close();
    const QString folder = SavedMediaLocation::ensureDesktopVelmDownloadDirectory();
    const QString base = SavedMediaLocation::imageBaseName(timestamp);
    // The extension follows the content and not the name: the source's own suffix is not
    // consulted.
    const QString extension = SavedMediaLocation::sniffImageExtension(head);
    Logger::info(QStringLiteral("IMGSAVE_DEBUG: Writing to: ") + folder + QLatin1Char('/') + base + extension, kTag);
    // The name it returns is used from here on, for the date and the notice, rather than base and
    // extension put together again.
    const QString name = SavedMediaLocation::copyToNewFile(folder, base, extension, path, step);
    Logger::info(QStringLiteral("IMGSAVE_DEBUG: File written successfully"), kTag);
    QFile written(folder + QLatin1Char('/') + name);
    // A date that cannot be set is only logged; the copy itself is complete and still counts as
    // saved.
    if (written.open(QIODevice::ReadWrite) && !written.setFileTime(timestamp.toQDateTime(), QFileDevice::FileModificationTime))
        Logger::info(QStringLiteral("IMGSAVE_DEBUG: Could not set modification date: ") + written.errorString(), kTag);
    return name;
}

// The video's copy under "velm_video_<id>_<ms>"; answers the file name.
QString copyVideo(const QString& path, const QString& id, qint64 nowMs, const SavedMediaLocation::CopyProgress& step) {
    if (!QFileInfo(path).isFile()) {
        Logger::error(QStringLiteral("VIDSAVE_DEBUG: File not found: ") + path, kTag);
        throw std::runtime_error("Video file not found");
    }
    const QString folder = SavedMediaLocation::ensureDesktopVelmDownloadDirectory();
    const QString suffix = QFileInfo(path).suffix();
    // The dot is added only when there is a suffix. "clip.mp4" saved with the id "video" at 1000
    // ms becomes "velm_video_video_1000.mp4", and a source without a suffix gets none.
    const QString extension = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    const QString base = QStringLiteral("velm_video_") + id + QLatin1Char('_') + QString::number(nowMs);
    Logger::info(QStringLiteral("VIDSAVE_DEBUG: Copying to: ") + folder + QLatin1Char('/') + base + extension, kTag);
    const QString name = SavedMediaLocation::copyToNewFile(folder, base, extension, path, step);
    Logger::info(QStringLiteral("VIDSAVE_DEBUG: Saved: ") + name, kTag);
    return name;
}
}  // namespace

QCoro::Task<QString> MediaViewer::saveCopy(QPointer<MediaViewer> self, bool video) {
    // A non-null saving_ means a save is running. Only one runs at a time, and a second press
    // returns an empty name.
    if (!self || self->saving_) co_return QString();
    // Copied now, because path_ may be cleared or replaced while the copy runs.
    const QString path = self->path_;
    ChatMediaSaveHelper::Copy copy;
    if (video) {
        Logger::info(QStringLiteral("VIDSAVE_DEBUG: Save pressed for ") + self->messageId_, kTag);
        Logger::info(QStringLiteral("VIDSAVE_DEBUG: Path: ") + path, kTag);
        // Only an id of UUID form goes into a file name.
        const QString id = chat::isUuidMessageId(self->messageId_) ? self->messageId_ : QStringLiteral("video");
        // Captures values only and never the viewer, so the job does not depend on what the viewer
        // does meanwhile. The time is taken once, when the save is pressed.
        copy = [path, id, nowMs = core::clock().nowMs()](const SavedMediaLocation::CopyProgress& step) {
            return copyVideo(path, id, nowMs, step);
        };
    } else {
        Logger::info(QStringLiteral("IMGSAVE_DEBUG: Save to gallery pressed"), kTag);
        Logger::info(QStringLiteral("IMGSAVE_DEBUG: Image path: ") + path, kTag);
        copy = [path, timestamp = self->timestamp_](const SavedMediaLocation::CopyProgress& step) {
            return copyImage(path, timestamp, step);
        };
    }
    const QString saving = video ? QStringLiteral("Saving video...") : QStringLiteral("Saving…");
    // A new flag for every save, so an earlier cancellation cannot carry over.
    self->saving_ = std::make_shared<std::atomic<bool>>(false);
    self->setBusy(true, saving);
    // Reports that arrive after the view closed are ignored, because close() cleared busy_ and
    // setting it again would bring the progress back. A done of 40 reads "Saving video... 40 %".
    auto percent = [self, saving](int done, int) {
        if (self && self->busy_) self->setBusy(true, saving + QStringLiteral(" %1 %").arg(done));
    };
    QString name;
    std::optional<QString> error;
    bool cancelled = false;
    try {
        auto copying = media_batch_save::runOne(copy, self->saving_, percent);
        name = co_await std::move(copying);
    } catch (const SavedMediaLocation::SaveCancelled&) {
        // Caught ahead of the general handler, so a cancelled save ends quietly, without an error
        // notice.
        cancelled = true;
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self) co_return name;
    // Cleared on success, failure and cancellation alike; otherwise no further save could start.
    self->saving_.reset();
    self->setBusy(false);
    if (cancelled) {
        Logger::info(video ? QStringLiteral("VIDSAVE_DEBUG: cancelled") : QStringLiteral("IMGSAVE_DEBUG: cancelled"), kTag);
    } else if (error && video) {
        Logger::error(QStringLiteral("VIDSAVE_DEBUG: ERROR: ") + *error, kTag);
        self->showNotice(QStringLiteral("Failed to save video: ") + *error, true, 3000);
    } else if (error) {
        Logger::error(QStringLiteral("IMGSAVE_DEBUG: ERROR saving image: ") + *error, kTag);
        // The notice for a picture leaves out the cause, which goes to the log only.
        self->showNotice(QStringLiteral("Failed to save image to gallery"), true, 2000);
    } else if (video) {
        self->showNotice(QStringLiteral("Video saved to Download/velm"), false, kDefaultNoticeMs);
        Logger::info(QStringLiteral("VIDSAVE_DEBUG: Saved OK"), kTag);
    } else {
        self->showNotice(QStringLiteral("Image saved to Download/velm/") + name, false, kDefaultNoticeMs);
        Logger::info(QStringLiteral("IMGSAVE_DEBUG: Save complete: ") + name, kTag);
    }
    co_return name;
}

bool MediaViewer::share() {
    if (mode_ != QLatin1String("image")) return false;
    // A picture gone from disk meanwhile has nothing to hand over: the tap does nothing.
    if (!QFileInfo(path_).isFile()) return false;
    // The answer is true only when the file was really handed over; a refusal also shows a notice.
    if (!FileShare::shareFile(path_)) {
        showNotice(QStringLiteral("Failed to share: the file could not be handed over"), true, 4000);
        return false;
    }
    return true;
}

void MediaViewer::forward() {
    if (!canForward()) return;
    // A copy: the sheet may close this view, which drops the action.
    const ForwardImage onForward = onForward_;
    // Copied for the same reason as the action: close() clears path_, and the call below takes the
    // path.
    const QString path = path_;
    Logger::info(QStringLiteral("IMGVIEW_DEBUG: Forward pressed for: ") + path, kTag);
    onForward(path);
}

void MediaViewer::edit() {
    if (mode_ != QLatin1String("image") || !editImage_) return;
    core::start(openEditor(QPointer<MediaViewer>(this), editImage_, path_, generation_), QStringLiteral("image edit"));
}

QCoro::Task<> MediaViewer::openEditor(QPointer<MediaViewer> self, EditImage editor, QString path, int generation) {
    // The editor is a by-value parameter, so the function object stays alive in this coroutine's
    // frame for as long as the editing task runs.
    auto editing = editor(path);
    const std::optional<QString> edited = co_await std::move(editing);
    // Another picture, or none, may be shown by now.
    if (!edited || !self || self->generation_ != generation || self->mode_ != QLatin1String("image")) co_return;
    // generation_ is not raised, as the same view stays open. Save, share and forward read path_
    // and so act on the edited file from now on, with the caption and timestamp unchanged.
    self->path_ = *edited;
    // Keeps hold of the edited file while it is shown; a further edit replaces the hold, and
    // showing something else or closing drops it.
    self->editHold_ = chat::temporary_files::hold(*edited);
    Logger::info(QStringLiteral("IMGVIEW_DEBUG: Building fullscreen image view for: ") + self->path_, kTag);
    Q_EMIT self->changed();
}

}  // namespace velm::app
