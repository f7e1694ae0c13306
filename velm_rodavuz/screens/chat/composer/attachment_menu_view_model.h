#pragma once

#include "velm_chat/services/transfer/media_size_limits.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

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

// What the menu's picks become; the chat screen sends them.
struct AttachmentActions {
    std::function<void(const QString& path)> sendImage;
    std::function<void(const QString& path)> sendVideo;
    std::function<void(const QString& path, const QString& fileName, const QString& mimeType)> sendDocument;
};

// The attachment menu's options after their pickers: the gallery's files (images to 30 MB,
// videos to 50 MB, each refused file with its own snack bar), a document (to 45 MB, else the
// "Document Too Large" dialog), a camera video (to 50 MB), and the contact, which this
// desktop has no picker for.
class AttachmentMenuViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString recentMediaText READ recentMediaText CONSTANT)
    Q_PROPERTY(QStringList galleryNameFilters READ galleryNameFilters CONSTANT)

public:
    AttachmentMenuViewModel(AttachmentActions actions, SnackBarHost& snacks, DialogService* dialogs,
                            QObject* parent = nullptr);
    ~AttachmentMenuViewModel() override;

    // This desktop has no photo library of recent media.
    QString recentMediaText() const { return QStringLiteral("No recent media"); }
    QStringList galleryNameFilters() const { return attachment_limits::galleryNameFilters(); }

    // The gallery dialog's choice, in order; answers how many files went on to be sent.
    Q_INVOKABLE int galleryPicked(const QList<QUrl>& files);
    // The document dialog's choice; answers whether it went on to be sent.
    Q_INVOKABLE bool documentPicked(const QUrl& file);
    Q_INVOKABLE void pickContact();
    Q_INVOKABLE void openCameraCapture();
    // A video the camera recorded.
    Q_INVOKABLE bool processCameraVideo(const QString& path);

private:
    void showTooLarge(QString title, QString text);

    AttachmentActions actions_;
    SnackBarHost& snacks_;
    DialogService* dialogs_;
};

}  // namespace velm::app
