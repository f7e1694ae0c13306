#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"

#include "core/async.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

#include <stdexcept>
#include <utility>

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
constexpr qint64 kPickSnackMs = 4000;

QString megabytes(qint64 bytes, int decimals) { return QString::number(double(bytes) / lim::kMegabyte, 'f', decimals); }

QCoro::Task<> askOk(QPointer<DialogService> dialogs, QString title, QString text) {
    if (!dialogs) co_return;
    DialogRequest request{std::move(title), std::move(text), {QStringLiteral("OK")}, true};
    co_await dialogs->ask(std::move(request));
}
}  // namespace

namespace {

// "Preparing..." over the screen once a pick has run 500 ms; closed when the pick ends.
// The file dialog of the pick is drawn in this window: the progress names the menu whose
// dialog it waits on, so that dialog stays above it and keeps taking the user's choice.
class PreparingDialog {
public:
    PreparingDialog(QPointer<DialogService> dialogs, QString text, QObject* menu) : dialogs_(std::move(dialogs)) {
        auto shown = shown_;
        QPointer<DialogService> d = dialogs_;
        QPointer<QObject> waitsOn(menu);
        timer_ = core::clock().singleShot(AttachmentMenuViewModel::kPreparingAfterMs, [shown, d, text, waitsOn]() {
            if (!d) return;
            DialogRequest request{QString(), text, {}, false, QStringLiteral("progress")};
            request.content = waitsOn;
            *shown = d->showProgress(std::move(request));
        });
    }
    ~PreparingDialog() { close(); }
    PreparingDialog(const PreparingDialog&) = delete;
    PreparingDialog& operator=(const PreparingDialog&) = delete;
    // Never shown after this.
    void close() {
        timer_.cancel();
        if (*shown_ && dialogs_) dialogs_->closeProgress(**shown_);
        shown_->reset();
    }

private:
    QPointer<DialogService> dialogs_;
    std::shared_ptr<std::optional<int>> shown_ = std::make_shared<std::optional<int>>();
    core::TimerHandle timer_;
};

}  // namespace

AttachmentMenuViewModel::AttachmentMenuViewModel(AttachmentActions actions, SnackBarHost& snacks, DialogService* dialogs,
                                                 QObject* parent)
    : QObject(parent), actions_(std::move(actions)), snacks_(snacks), dialogs_(dialogs) {}

AttachmentMenuViewModel::~AttachmentMenuViewModel() {
    // A pick still waiting for its dialog ends with nothing.
    if (galleryAnswer_) galleryAnswer_->complete(GalleryAnswer{});
    if (documentAnswer_) documentAnswer_->complete();
}

void AttachmentMenuViewModel::showTooLarge(QString title, QString text) {
    core::start(askOk(QPointer<DialogService>(dialogs_), std::move(title), std::move(text)),
                QStringLiteral("attachment size dialog"));
}

std::vector<GalleryMediaItem> AttachmentMenuViewModel::galleryItemsOf(const QList<QUrl>& files) {
    std::vector<GalleryMediaItem> items;
    for (const QUrl& url : files) {
        if (!url.isLocalFile()) throw std::runtime_error("not a local file: " + url.toString().toStdString());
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
        items.push_back(GalleryMediaItem{path, image});
    }
    return items;
}

void AttachmentMenuViewModel::pickGalleryFiles() {
    core::start(pickGalleryFilesSteps(QPointer<AttachmentMenuViewModel>(this)), QStringLiteral("gallery pick"));
}

QCoro::Task<std::vector<GalleryMediaItem>> AttachmentMenuViewModel::pickGalleryItemsWithFilePicker() {
    // One dialog at a time: a pick still waiting ends with nothing.
    if (galleryAnswer_) galleryAnswer_->complete(GalleryAnswer{});
    auto answer = std::make_shared<core::Completer<GalleryAnswer>>();
    galleryAnswer_ = answer;
    Q_EMIT galleryDialogRequested();
    const GalleryAnswer got = co_await answer->wait();
    if (got.error) throw std::runtime_error(got.error->toStdString());
    co_return got.items;
}

QCoro::Task<> AttachmentMenuViewModel::pickGalleryFilesSteps(QPointer<AttachmentMenuViewModel> self) {
    PreparingDialog preparing(QPointer<DialogService>(self->dialogs_), QStringLiteral("Preparing..."), self.data());
    std::vector<GalleryMediaItem> items;
    try {
        auto picking = self->pickGalleryItemsWithFilePicker();
        items = co_await std::move(picking);
    } catch (...) {
        preparing.close();
        qDebug().noquote() << "Gallery pick error:" << core::currentExceptionText();
        if (self) self->snacks_.show(QStringLiteral("Failed to select files"), kPickSnackMs);
        co_return;
    }
    preparing.close();
    if (!self || items.empty()) co_return;
    if (self->actions_.openGalleryPreview) self->actions_.openGalleryPreview(std::move(items));
}

int AttachmentMenuViewModel::galleryPicked(const QList<QUrl>& files) {
    std::shared_ptr<core::Completer<GalleryAnswer>> waiting = std::exchange(galleryAnswer_, nullptr);
    GalleryAnswer answer;
    try {
        answer.items = galleryItemsOf(files);
    } catch (...) {
        answer.error = core::currentExceptionText();
    }
    const int count = int(answer.items.size());
    if (waiting) {
        waiting->complete(std::move(answer));
        return count;
    }
    if (answer.error) {
        qDebug().noquote() << "Gallery pick error:" << *answer.error;
        snacks_.show(QStringLiteral("Failed to select files"), kPickSnackMs);
        return 0;
    }
    if (count > 0 && actions_.openGalleryPreview) actions_.openGalleryPreview(std::move(answer.items));
    return count;
}

void AttachmentMenuViewModel::galleryCancelled() {
    if (auto waiting = std::exchange(galleryAnswer_, nullptr)) waiting->complete(GalleryAnswer{});
}

void AttachmentMenuViewModel::pickDocument() {
    core::start(pickDocumentSteps(QPointer<AttachmentMenuViewModel>(this)), QStringLiteral("document pick"));
}

QCoro::Task<> AttachmentMenuViewModel::pickDocumentSteps(QPointer<AttachmentMenuViewModel> self) {
    if (self->documentAnswer_) self->documentAnswer_->complete();
    PreparingDialog preparing(QPointer<DialogService>(self->dialogs_), QStringLiteral("Preparing file..."), self.data());
    auto answer = std::make_shared<core::Completer<void>>();
    self->documentAnswer_ = answer;
    Q_EMIT self->documentDialogRequested();
    // The choice itself is handled by documentPicked; this only ends the waiting.
    co_await answer->wait();
    preparing.close();
}

bool AttachmentMenuViewModel::documentPicked(const QUrl& file) {
    // The progress dialog goes before anything the choice opens.
    if (auto waiting = std::exchange(documentAnswer_, nullptr)) waiting->complete();
    const QString path = file.toLocalFile();
    const QFileInfo info(path);
    if (!file.isLocalFile() || !info.isFile()) {
        qDebug().noquote() << "Error picking document:" << file.toString();
        snacks_.show(QStringLiteral("Failed to select document. Please try again."), kPickSnackMs);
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
    if (actions_.openDocumentPreview)
        actions_.openDocumentPreview(path, info.fileName(), lim::documentMimeType(info.fileName()), size);
    return true;
}

void AttachmentMenuViewModel::documentCancelled() {
    if (auto waiting = std::exchange(documentAnswer_, nullptr)) waiting->complete();
}

void AttachmentMenuViewModel::pickContact() {
    Logger::info(QStringLiteral("CONTACT_PICK: tap → starting"));
    // This desktop has no contacts facility.
    Logger::error(QStringLiteral("CONTACT_PICK: exception: no contacts facility on this platform"));
    snacks_.show(QStringLiteral("Could not open contacts. Please try again."));
}

void AttachmentMenuViewModel::openCameraCapture() {
    if (actions_.openCamera) actions_.openCamera();
}

bool AttachmentMenuViewModel::processCameraVideo(const QString& path) {
    try {
        const QFileInfo info(path);
        if (!info.isFile()) {
            snacks_.show(QStringLiteral("Video file not found"), kPickSnackMs);
            return false;
        }
        if (info.size() > lim::largestBytes(u"video")) {
            showTooLarge(QStringLiteral("Video Too Large"), QStringLiteral("The video (") + megabytes(info.size(), 1) +
                                                                QStringLiteral(" MB) exceeds the maximum of ") +
                                                                QString::number(lim::kVideoMb) + QStringLiteral(" MB."));
            return false;
        }
        if (actions_.openGalleryPreview) actions_.openGalleryPreview({GalleryMediaItem{path, false}});
        return true;
    } catch (...) {
        qDebug().noquote() << "Camera video error:" << core::currentExceptionText();
        snacks_.show(QStringLiteral("Failed to open video for sending"), kPickSnackMs);
    }
    return false;
}

}  // namespace velm::app
