#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "velm_rodavuz/screens/chat/gallery_media_item.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// The size and type rules of what the attachment menu sends.
// The sizes are the chat library's one table of media sizes.
namespace attachment_limits {
inline constexpr qint64 kMegabyte = chat::media_size_limits::kMegabyte;
inline constexpr qint64 kImageMb = chat::media_size_limits::kImageMb;
inline constexpr qint64 kVideoMb = chat::media_size_limits::kVideoMb;
inline constexpr qint64 kDocumentMb = chat::media_size_limits::kDocumentMb;
// The largest file of that kind the send uploads: the picker lets through no more.
inline qint64 largestBytes(QStringView type) { return chat::media_size_limits::limitFor(type.toString())->bytes; }
// The text after the last ".", lower-cased; a name without a dot whole.
QString extensionOf(const QString& fileName);
bool isImageName(const QString& fileName);
bool isVideoName(const QString& fileName);
// The file dialog's filter of the gallery: the image and video extensions.
QStringList galleryNameFilters();
// The document's type by its extension; "application/octet-stream" for any other.
QString documentMimeType(const QString& fileName);
}  // namespace attachment_limits

// Where the menu's picks go: the chat screen's send previews and its camera.
struct AttachmentActions {
    std::function<void(std::vector<GalleryMediaItem> items)> openGalleryPreview;
    std::function<void(QString path, QString fileName, QString mimeType, qint64 size)> openDocumentPreview;
    std::function<void()> openCamera;
};

// The attachment menu's options after their pickers: the gallery's files (images to 30 MB,
// videos to 50 MB, each refused file with its own snack bar) and a camera video (to 50 MB)
// open the multi-item preview, a document (to 45 MB, else the "Document Too Large" dialog)
// its preview; a pick still running after 500 ms shows "Preparing...". The contact has no
// picker on this desktop.
class AttachmentMenuViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString recentMediaText READ recentMediaText CONSTANT)
    Q_PROPERTY(QStringList galleryNameFilters READ galleryNameFilters CONSTANT)

public:
    static constexpr qint64 kPreparingAfterMs = 500;

    AttachmentMenuViewModel(AttachmentActions actions, SnackBarHost& snacks, DialogService* dialogs,
                            QObject* parent = nullptr);
    ~AttachmentMenuViewModel() override;

    // This desktop has no photo library of recent media.
    QString recentMediaText() const { return QStringLiteral("No recent media"); }
    QStringList galleryNameFilters() const { return attachment_limits::galleryNameFilters(); }

    // Gallery: the file dialog, then the multi-item preview of what it let through.
    Q_INVOKABLE void pickGalleryFiles();
    // The file dialog alone, as the preview's "Add more" asks it; throws when the pick failed.
    QCoro::Task<std::vector<GalleryMediaItem>> pickGalleryItemsWithFilePicker();
    Q_INVOKABLE void pickDocument();
    // The gallery dialog's choice, in order; answers how many files go on to the preview.
    // Without a pick waiting for it, the preview opens with them.
    Q_INVOKABLE int galleryPicked(const QList<QUrl>& files);
    Q_INVOKABLE void galleryCancelled();
    // The document dialog's choice; answers whether it went on to its preview.
    Q_INVOKABLE bool documentPicked(const QUrl& file);
    Q_INVOKABLE void documentCancelled();
    Q_INVOKABLE void pickContact();
    Q_INVOKABLE void openCameraCapture();
    // A video the camera recorded: to the multi-item preview.
    Q_INVOKABLE bool processCameraVideo(const QString& path);

Q_SIGNALS:
    // The view opens its file dialogs on these.
    void galleryDialogRequested();
    void documentDialogRequested();

private:
    struct GalleryAnswer {
        std::vector<GalleryMediaItem> items;
        std::optional<QString> error;
    };
    static QCoro::Task<> pickGalleryFilesSteps(QPointer<AttachmentMenuViewModel> self);
    static QCoro::Task<> pickDocumentSteps(QPointer<AttachmentMenuViewModel> self);
    // Throws on an entry that is no local file.
    std::vector<GalleryMediaItem> galleryItemsOf(const QList<QUrl>& files);
    void showTooLarge(QString title, QString text);

    AttachmentActions actions_;
    SnackBarHost& snacks_;
    DialogService* dialogs_;
    std::shared_ptr<core::Completer<GalleryAnswer>> galleryAnswer_;
    std::shared_ptr<core::Completer<void>> documentAnswer_;
};

}  // namespace velm::app
