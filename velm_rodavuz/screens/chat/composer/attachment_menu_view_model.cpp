#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"

#include "core/async.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>

namespace velm::app {

namespace attachment_limits {

QString extensionOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
}

bool isImageName(const QString& fileName) {
    static const QStringList ext{"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic"};
    return ext.contains(extensionOf(fileName));
}

bool isVideoName(const QString& fileName) {
    static const QStringList ext{"mp4", "mov", "avi", "webm", "mkv", "m4v"};
    return ext.contains(extensionOf(fileName));
}

QStringList galleryNameFilters() {
    return {QStringLiteral("Images and videos (*.jpg *.jpeg *.png *.gif *.webp *.bmp *.heic *.mp4 *.mov *.avi *.webm "
                           "*.mkv *.m4v *.JPG *.JPEG *.PNG *.GIF *.WEBP *.BMP *.HEIC *.MP4 *.MOV *.AVI *.WEBM *.MKV "
                           "*.M4V)")};
}

QString documentMimeType(const QString& fileName) {
    static const QHash<QString, QString> types{
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"txt", "text/plain"},
        {"zip", "application/zip"},
        {"rar", "application/x-rar-compressed"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
    };
    return types.value(extensionOf(fileName), QStringLiteral("application/octet-stream"));
}

}  // namespace attachment_limits

namespace lim = attachment_limits;

namespace {
QString megabytes(qint64 bytes, int decimals) { return QString::number(double(bytes) / lim::kMegabyte, 'f', decimals); }

QCoro::Task<> askOk(QPointer<DialogService> dialogs, QString title, QString text) {
    if (!dialogs) co_return;
    DialogRequest request{std::move(title), std::move(text), {QStringLiteral("OK")}, true};
    co_await dialogs->ask(std::move(request));
}
}  // namespace

AttachmentMenuViewModel::AttachmentMenuViewModel(AttachmentActions actions, SnackBarHost& snacks, DialogService* dialogs,
                                                 QObject* parent)
    : QObject(parent), actions_(std::move(actions)), snacks_(snacks), dialogs_(dialogs) {}

AttachmentMenuViewModel::~AttachmentMenuViewModel() = default;

void AttachmentMenuViewModel::showTooLarge(QString title, QString text) {
    core::start(askOk(QPointer<DialogService>(dialogs_), std::move(title), std::move(text)),
                QStringLiteral("attachment size dialog"));
}

int AttachmentMenuViewModel::galleryPicked(const QList<QUrl>& files) {
    int sent = 0;
    for (const QUrl& url : files) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const bool image = lim::isImageName(info.fileName());
        const bool video = !image && lim::isVideoName(info.fileName());
        if (!image && !video) continue;
        const qint64 limitMb = image ? lim::kImageMb : lim::kVideoMb;
        if (info.size() > lim::largestBytes(image ? u"image" : u"video")) {
            snacks_.show(path + QStringLiteral(" exceeds ") + QString::number(limitMb) + QStringLiteral(" MB limit"));
            continue;
        }
        if (!info.isFile()) continue;
        const auto& send = image ? actions_.sendImage : actions_.sendVideo;
        if (send) send(path);
        ++sent;
    }
    return sent;
}

bool AttachmentMenuViewModel::documentPicked(const QUrl& file) {
    if (!file.isLocalFile()) return false;
    const QString path = file.toLocalFile();
    const QFileInfo info(path);
    if (!info.isFile()) {
        snacks_.show(QStringLiteral("Failed to select document. Please try again."));
        return false;
    }
    const qint64 size = info.size();
    Logger::info(QStringLiteral("📄 DOCUMENT PICKED: Size = ") + megabytes(size, 2) + QStringLiteral(" MB"));
    if (size > lim::largestBytes(u"document")) {
        // A file picked on the desktop is the user's own: it stays.
        Logger::warning(QStringLiteral("❌ DOCUMENT TOO LARGE: ") + megabytes(size, 2) + QStringLiteral(" MB exceeds ") +
                        QString::number(lim::kDocumentMb) + QStringLiteral(" MB limit"));
        showTooLarge(QStringLiteral("Document Too Large"),
                     QStringLiteral("The selected document (") + megabytes(size, 1) +
                         QStringLiteral(" MB) exceeds the maximum size of ") + QString::number(lim::kDocumentMb) +
                         QStringLiteral(" MB.\n\nPlease select a smaller file."));
        return false;
    }
    if (actions_.sendDocument) actions_.sendDocument(path, info.fileName(), lim::documentMimeType(info.fileName()));
    return true;
}

void AttachmentMenuViewModel::pickContact() {
    Logger::info(QStringLiteral("CONTACT_PICK: tap → starting"));
    // This desktop has no contacts facility.
    Logger::error(QStringLiteral("CONTACT_PICK: exception: no contacts facility on this platform"));
    snacks_.show(QStringLiteral("Could not open contacts. Please try again."));
}

void AttachmentMenuViewModel::openCameraCapture() {
    static bool logged = false;
    if (!logged) Logger::info(QStringLiteral("Camera capture is not available in this build"));
    logged = true;
}

bool AttachmentMenuViewModel::processCameraVideo(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile()) {
        snacks_.show(QStringLiteral("Video file not found"));
        return false;
    }
    if (info.size() > lim::largestBytes(u"video")) {
        showTooLarge(QStringLiteral("Video Too Large"), QStringLiteral("The video (") + megabytes(info.size(), 1) +
                                                            QStringLiteral(" MB) exceeds the maximum of ") +
                                                            QString::number(lim::kVideoMb) + QStringLiteral(" MB."));
        return false;
    }
    if (actions_.sendVideo) actions_.sendVideo(path);
    return true;
}

}  // namespace velm::app
