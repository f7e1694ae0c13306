// What the composer's attachment menu picked, on its way to a send preview over the
// conversation: the multi-item preview for pictures and videos, the single-image preview
// for a camera photo, the document preview, and the camera itself.
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "core/date_time.h"
#include "core/worker.h"
#include "platform/live_camera.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/camera_capture_screen.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"
#include "velm_rodavuz/screens/chat/composer/clipboard_picture.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/gallery_media_preview.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/mpv_player.h"

namespace velm::app {

// The file is written on a worker; a screen closed meanwhile leaves it and opens nothing.
QCoro::Task<> ChatScreenSending::stagePastedPicture(QPointer<ChatScreenState> self, ClipboardPicture picture) {
    std::optional<QString> failure;
    QString path;
    try {
        path = pastedPicturePath(chat::MediaPathResolver::cachePath(), core::DateTime::now().millisecondsSinceEpoch());
        auto writing = core::runOnWorker([picture, path]() {
            writeClipboardPicture(picture, path);
            return true;
        });
        co_await std::move(writing);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self) co_return;
    if (failure) {
        Logger::error(QStringLiteral("PASTE: could not stage clipboard image: ") + *failure);
        self->host_.snackBars.show(QStringLiteral("Couldn't paste that image"), 4000);
        co_return;
    }
    self->sending_.openImagePreview(path);
}

bool ChatScreenSending::pasteImage() {
    ClipboardPicture picture;
    try {
        picture = readClipboardPicture();
    } catch (...) {
        Logger::warning(QStringLiteral("PASTE: clipboard image read failed: ") + core::currentExceptionText());
        return false;
    }
    if (picture.empty()) return false;
    core::start(stagePastedPicture(QPointer<ChatScreenState>(&s_), std::move(picture)), QStringLiteral("chat paste picture"));
    return true;
}

AttachmentActions ChatScreenSending::attachmentActions() {
    AttachmentActions attach;
    attach.openGalleryPreview = [this](std::vector<GalleryMediaItem> items) { openGalleryPreview(std::move(items)); };
    attach.openDocumentPreview = [this](QString path, QString name, QString mime, qint64 size) {
        QPointer<ChatScreenState> self(&s_);
        auto onSend = [self](QString sendPath, QString fileName, QString mimeType, std::optional<QString> caption) {
            if (self) self->sending_.sendDocument(sendPath, fileName, mimeType, caption);
        };
        s_.shared_.previews().open(
            std::make_unique<DocumentPreviewScreen>(path, name, mime, size, onSend, s_.host_.frames));
    };
    attach.openCamera = [this]() { openCameraCapture(); };
    return attach;
}

void ChatScreenSending::openGalleryPreview(std::vector<GalleryMediaItem> items,
                                           std::function<QCoro::Task<std::vector<GalleryMediaItem>>()> onAddMore) {
    QPointer<ChatScreenState> self(&s_);
    auto sendImage = [self](QString path, std::optional<QString> caption, bool viewOnce) {
        if (self) self->sending_.sendImage(path, caption, viewOnce);
    };
    auto sendVideo = [self](QString path, std::optional<QString> caption, bool viewOnce,
                            std::optional<QString> thumbnailSource) {
        if (self) self->sending_.sendVideo(path, caption, viewOnce, thumbnailSource);
    };
    QPointer<AttachmentMenuViewModel> menu(&extras->attachments());
    GalleryMediaPreviewScreen::OnAddMore addMore = std::move(onAddMore);
    if (!addMore)
        addMore = [menu]() -> QCoro::Task<std::vector<GalleryMediaItem>> {
            if (!menu) return nothingMore();
            return menu->pickGalleryItemsWithFilePicker();
        };
    auto page = std::make_unique<GalleryMediaPreviewScreen>(
        std::move(items), addMore, sendImage, sendVideo, s_.host_.frames,
        GalleryMediaPreviewScreen::Services{s_.host_.snackBars, s_.host_.dialogs, s_.services_.videoTranscoder});
    page->setPlayerSource([]() { return MpvPlayer::shared(); });
    page->setImageEditor(MediaViewer::instance().markerEditor());
    s_.shared_.previews().open(std::move(page));
}

QCoro::Task<std::vector<GalleryMediaItem>> ChatScreenSending::nothingMore() {
    co_return std::vector<GalleryMediaItem>{};
}

void ChatScreenSending::openImagePreview(const QString& path) {
    QPointer<ChatScreenState> self(&s_);
    auto onSend = [self](QString sendPath, std::optional<QString> caption, bool viewOnce) {
        if (self) self->sending_.sendImage(sendPath, caption, viewOnce);
    };
    s_.shared_.previews().open(std::make_unique<ImagePreviewScreen>(path, onSend, s_.host_.frames, s_.host_.snackBars));
}

void ChatScreenSending::openCameraCapture() {
    QPointer<ChatScreenState> self(&s_);
    CameraCaptureScreen::Callbacks callbacks;
    callbacks.onPhotoCaptured = [self](QString path) {
        if (self) self->sending_.openImagePreview(path);
    };
    callbacks.onVideoRecorded = [self](QString path) {
        if (self) self->sending_.extras->attachments().processCameraVideo(path);
    };
    callbacks.onOpenGallery = [self]() {
        if (self) self->sending_.extras->attachments().pickGalleryFiles();
    };
    CameraCaptureScreen::Devices devices{s_.services_.listCameras,      s_.services_.systemImagePicker,
                                         s_.services_.accelerometer,    platform::openLiveCamera,
                                         s_.services_.libraryPhotos,    s_.services_.libraryThumbnail,
                                         s_.host_.lifecycle};
    s_.shared_.previews().open(
        std::make_unique<CameraCaptureScreen>(std::move(callbacks), std::move(devices), s_.host_.frames, s_.host_.snackBars));
}

}  // namespace velm::app
