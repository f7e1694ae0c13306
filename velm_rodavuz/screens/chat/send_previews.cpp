#include "velm_rodavuz/screens/chat/send_previews.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/async.h"
#include "platform/private_files.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/image_send_compressor.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

namespace velm::app {

namespace {
constexpr qint64 kHdSnackMs = 1200;
}  // namespace

QString previewSizeText(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1024LL * 1024 * 1024) return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

SendPreviewPage::SendPreviewPage(QString kind, QString title, FrameScheduler& frames, QObject* parent)
    : QObject(parent), kind_(std::move(kind)), title_(std::move(title)), frames_(frames) {}

void SendPreviewPage::setCaption(const QString& caption) {
    if (caption == caption_) return;
    caption_ = caption;
    Q_EMIT changed();
}

void SendPreviewPage::toggleViewOnce() {
    viewOnce_ = !viewOnce_;
    Q_EMIT changed();
}

std::optional<QString> SendPreviewPage::trimmedCaption() const {
    const QString trimmed = caption_.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

void SendPreviewPage::send() {
    if (sending_ || !open_) return;
    sending_ = true;
    Q_EMIT changed();
    core::start(sendSteps(QPointer<SendPreviewPage>(this)), QStringLiteral("send preview"));
}

QCoro::Task<> SendPreviewPage::sendSteps(QPointer<SendPreviewPage> self) {
    const std::vector<std::shared_ptr<chat::TemporaryFileHold>> held = self->draftFiles_;
    auto preparing = self->prepare();
    std::function<void()> handOver = co_await std::move(preparing);
    // Closed meanwhile: what was prepared is not handed over.
    if (!self || !self->open_) co_return;
    FrameScheduler& frames = self->frames_;
    self->close();
    frames.afterNextFrame([handOver = std::move(handOver), held] { handOver(); });
}

void SendPreviewPage::holdDraftFile(const QString& path) {
    if (auto hold = chat::temporary_files::hold(path)) draftFiles_.push_back(std::move(hold));
}

void SendPreviewPage::close() {
    if (!open_) return;
    open_ = false;
    if (closer_) closer_(this);
}

SendPreviewHost::~SendPreviewHost() = default;

void SendPreviewHost::open(std::unique_ptr<SendPreviewPage> page) {
    if (page_) page_->setCloser({});
    std::unique_ptr<SendPreviewPage> previous = std::move(page_);
    page_ = std::move(page);
    page_->setCloser([this](SendPreviewPage* p) { close(p); });
    Q_EMIT changed();
    if (previous) previous.release()->deleteLater();
}

void SendPreviewHost::close(SendPreviewPage* page) {
    if (page_.get() != page) return;
    // The view lets go of the page first; it goes once its own call has returned.
    SendPreviewPage* gone = page_.release();
    Q_EMIT changed();
    gone->deleteLater();
}

ImagePreviewScreen::ImagePreviewScreen(QString imagePath, OnSend onSend, FrameScheduler& frames,
                                       SnackBarHost& snackBars, QObject* parent)
    : SendPreviewPage(QStringLiteral("image"), QStringLiteral("Send Image"), frames, parent),
      imagePath_(std::move(imagePath)), onSend_(std::move(onSend)), snackBars_(snackBars) {
    holdDraftFile(imagePath_);
}

QString ImagePreviewScreen::imageUrl() const { return QUrl::fromLocalFile(imagePath_).toString(); }

void ImagePreviewScreen::toggleHd() {
    if (sending()) return;
    hd_ = !hd_;
    snackBars_.hide();
    snackBars_.show(hd_ ? QStringLiteral("HD — higher quality, larger file") : QStringLiteral("Standard quality"),
                    kHdSnackMs);
    Q_EMIT changed();
}

QCoro::Task<std::function<void()>> ImagePreviewScreen::prepare() {
    const std::optional<QString> caption = trimmedCaption();
    const bool once = viewOnce();
    OnSend onSend = onSend_;
    auto compressing = image_send_compressor::compress(imagePath_, hd_);
    const QString path = co_await std::move(compressing);
    co_return [onSend, path, caption, once]() { onSend(path, caption, once); };
}

VideoPreviewScreen::VideoPreviewScreen(QString videoPath, OnSend onSend, std::optional<double> originalSizeMB,
                                       std::optional<double> compressedSizeMB,
                                       std::optional<QString> thumbnailSourcePath, FrameScheduler& frames,
                                       QObject* parent)
    : SendPreviewPage(QStringLiteral("video"), QStringLiteral("Send Video"), frames, parent),
      videoPath_(std::move(videoPath)), onSend_(std::move(onSend)), originalSizeMB_(originalSizeMB),
      compressedSizeMB_(compressedSizeMB), thumbnailSourcePath_(std::move(thumbnailSourcePath)) {
    holdDraftFile(videoPath_);
    if (videoPath_.isEmpty()) {
        loading_ = false;
        return;
    }
    core::start(load(QPointer<VideoPreviewScreen>(this), videoPath_, thumbnailSourcePath_.value_or(videoPath_)),
                QStringLiteral("video preview"));
}

QString VideoPreviewScreen::fileName() const { return QFileInfo(videoPath_).fileName(); }

QString VideoPreviewScreen::thumbnailFileName(const QString& source) {
    // Seed 0: the same source finds the same file in a later run.
    return QStringLiteral("vprev_") + QString::number(qHash(source, 0)) + QStringLiteral(".jpg");
}

QString VideoPreviewScreen::thumbnailUrl() const {
    return thumbnailPath_ ? QUrl::fromLocalFile(*thumbnailPath_).toString() : QString();
}

QString VideoPreviewScreen::sizeText() const {
    const auto mb = [](double v) { return QString::number(v, 'f', 2); };
    if (originalSizeMB_ && compressedSizeMB_ && std::abs(*originalSizeMB_ - *compressedSizeMB_) > 0.01)
        return QStringLiteral("Original: ") + mb(*originalSizeMB_) + QStringLiteral(" MB  →  Sending: ") +
               mb(*compressedSizeMB_) + QStringLiteral(" MB");
    if (originalSizeMB_) return QStringLiteral("Size: ") + mb(*originalSizeMB_) + QStringLiteral(" MB");
    if (measuredSizeMB_) return QStringLiteral("Size: ") + mb(*measuredSizeMB_) + QStringLiteral(" MB");
    return QStringLiteral("Video ready to send");
}

QCoro::Task<> VideoPreviewScreen::load(QPointer<VideoPreviewScreen> self, QString videoPath, QString source) {
    const QFileInfo video(videoPath);
    if (video.isFile()) self->measuredSizeMB_ = double(video.size()) / 1048576.0;
    std::optional<QString> thumb;
    try {
        const QString folder = QDir(chat::MediaPathResolver::cachePath()).filePath(QStringLiteral("video_preview_thumbs"));
        if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error("cannot make " + folder.toStdString());
        const QString name = thumbnailFileName(source);
        if (QFileInfo(QDir(folder).filePath(name)).isFile()) {
            thumb = QDir(folder).filePath(name);
        } else {
            auto making = chat::VideoThumbnailHelper::generateThumbnail(512, folder, name, 80, source);
            thumb = co_await std::move(making);
        }
    } catch (...) {
        Logger::info(QStringLiteral("Video preview thumbnail failed: ") + core::currentExceptionText(),
                     QStringLiteral("velm_chat"));
    }
    if (!self || !self->isOpen()) co_return;
    self->thumbnailPath_ = thumb;
    self->loading_ = false;
    Q_EMIT self->changed();
}

QCoro::Task<std::function<void()>> VideoPreviewScreen::prepare() {
    // The shared page's sending flag makes this once: a second press finds it set.
    Logger::info(QStringLiteral("PREVIEW_DEBUG: _sendVideo() called (simplified preview)"), QStringLiteral("velm_chat"));
    const std::optional<QString> caption = trimmedCaption();
    const bool once = viewOnce();
    OnSend onSend = onSend_;
    const QString path = videoPath_;
    const std::optional<QString> source = thumbnailSourcePath_;
    co_return [onSend, path, caption, once, source]() {
        Logger::info(QStringLiteral("PREVIEW_DEBUG: Post-frame callback - calling onSend"), QStringLiteral("velm_chat"));
        onSend(path, caption, once, source);
    };
}

DocumentPreviewScreen::DocumentPreviewScreen(QString path, QString fileName, QString mimeType, qint64 fileSize,
                                             OnSend onSend, FrameScheduler& frames, QObject* parent)
    : SendPreviewPage(QStringLiteral("document"), QStringLiteral("Send Document"), frames, parent),
      path_(std::move(path)), fileName_(std::move(fileName)), mimeType_(std::move(mimeType)), fileSize_(fileSize),
      onSend_(std::move(onSend)) {
    holdDraftFile(path_);
}

QString DocumentPreviewScreen::sizeText() const { return previewSizeText(fileSize_); }

QString DocumentPreviewScreen::documentTypeText(const QString& fileName, const QString& mimeType) {
    const QString n = fileName.toLower(), m = mimeType.toLower();
    auto has = [&n](std::initializer_list<const char*> parts) {
        return std::any_of(parts.begin(), parts.end(), [&n](const char* p) { return n.contains(QLatin1String(p)); });
    };
    if (m.startsWith(u"image/") || has({".jpg", ".png"})) return QStringLiteral("Image");
    if (m.startsWith(u"video/") || has({".mp4", ".mov"})) return QStringLiteral("Video");
    if (m.startsWith(u"audio/") || has({".mp3", ".m4a"})) return QStringLiteral("Audio");
    if (m == u"application/pdf" || has({".pdf"})) return QStringLiteral("PDF Document");
    if (m.contains(u"word") || has({".doc"})) return QStringLiteral("Word Document");
    if (m.contains(u"excel") || has({".xls"})) return QStringLiteral("Excel Spreadsheet");
    if (m.contains(u"powerpoint") || has({".ppt"})) return QStringLiteral("PowerPoint Presentation");
    if (m.contains(u"zip") || has({".zip"})) return QStringLiteral("Archive");
    return QStringLiteral("Document");
}

QString DocumentPreviewScreen::documentTypeIcon(const QString& fileName, const QString& mimeType) {
    const QString n = fileName.toLower(), m = mimeType.toLower();
    auto ends = [&n](std::initializer_list<const char*> exts) {
        return std::any_of(exts.begin(), exts.end(), [&n](const char* e) { return n.endsWith(QLatin1String(e)); });
    };
    if (m.startsWith(u"image/") || ends({".jpg", ".jpeg", ".png", ".gif", ".webp"})) return QStringLiteral("image");
    if (m.startsWith(u"video/") || ends({".mp4", ".mov", ".avi", ".mkv", ".webm"})) return QStringLiteral("video_file");
    if (m.startsWith(u"audio/") || ends({".mp3", ".wav", ".m4a", ".ogg", ".flac"})) return QStringLiteral("audio_file");
    if (m == u"application/pdf" || ends({".pdf"})) return QStringLiteral("picture_as_pdf");
    if (m.contains(u"word") || ends({".doc", ".docx"})) return QStringLiteral("description");
    if (m.contains(u"excel") || m.contains(u"spreadsheet") || ends({".xls", ".xlsx"})) return QStringLiteral("table_chart");
    if (m.contains(u"powerpoint") || m.contains(u"presentation") || ends({".ppt", ".pptx"}))
        return QStringLiteral("slideshow");
    if (m == u"application/zip" || m.contains(u"archive") || ends({".zip", ".rar", ".7z", ".tar"}))
        return QStringLiteral("archive");
    if (m.startsWith(u"text/") || ends({".txt", ".log", ".md"})) return QStringLiteral("text_fields");
    return QStringLiteral("insert_drive_file");
}

QCoro::Task<std::function<void()>> DocumentPreviewScreen::prepare() {
    const std::optional<QString> caption = trimmedCaption();
    OnSend onSend = onSend_;
    const QString path = path_, name = fileName_, mime = mimeType_;
    co_return [onSend, path, name, mime, caption]() { onSend(path, name, mime, caption); };
}

}  // namespace velm::app
