#include "velm_rodavuz/screens/chat/send_previews.h"

#include "core/async.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/image_send_compressor.h"

#include <QFileInfo>
#include <QUrl>

namespace velm::app {

namespace {
constexpr qint64 kHdSnackMs = 1200;
}  // namespace

QString previewSizeText(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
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
    auto preparing = self->prepare();
    std::function<void()> handOver = co_await std::move(preparing);
    // Closed meanwhile: what was prepared is not handed over.
    if (!self || !self->open_) co_return;
    FrameScheduler& frames = self->frames_;
    self->close();
    frames.afterNextFrame(std::move(handOver));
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
      imagePath_(std::move(imagePath)), onSend_(std::move(onSend)), snackBars_(snackBars) {}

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
    QString path = imagePath_;
    OnSend onSend = onSend_;
    if (!hd_) {
        auto compressing = image_send_compressor::compress(path);
        path = co_await std::move(compressing);
    }
    co_return [onSend, path, caption, once]() { onSend(path, caption, once); };
}

VideoPreviewScreen::VideoPreviewScreen(QString videoPath, OnSend onSend, std::optional<double> originalSizeMB,
                                       std::optional<double> compressedSizeMB,
                                       std::optional<QString> thumbnailSourcePath, FrameScheduler& frames,
                                       QObject* parent)
    : SendPreviewPage(QStringLiteral("video"), QStringLiteral("Send Video"), frames, parent),
      videoPath_(std::move(videoPath)), onSend_(std::move(onSend)), originalSizeMB_(originalSizeMB),
      compressedSizeMB_(compressedSizeMB), thumbnailSourcePath_(std::move(thumbnailSourcePath)) {}

QString VideoPreviewScreen::fileName() const { return QFileInfo(videoPath_).fileName(); }

QString VideoPreviewScreen::sizeText() const {
    if (originalSizeMB_ && compressedSizeMB_)
        return QString::number(*originalSizeMB_, 'f', 1) + QStringLiteral(" MB → ") +
               QString::number(*compressedSizeMB_, 'f', 1) + QStringLiteral(" MB");
    return previewSizeText(QFileInfo(videoPath_).size());
}

QCoro::Task<std::function<void()>> VideoPreviewScreen::prepare() {
    const std::optional<QString> caption = trimmedCaption();
    const bool once = viewOnce();
    OnSend onSend = onSend_;
    const QString path = videoPath_;
    const std::optional<QString> source = thumbnailSourcePath_;
    co_return [onSend, path, caption, once, source]() { onSend(path, caption, once, source); };
}

DocumentPreviewScreen::DocumentPreviewScreen(QString path, QString fileName, QString mimeType, qint64 fileSize,
                                             OnSend onSend, FrameScheduler& frames, QObject* parent)
    : SendPreviewPage(QStringLiteral("document"), QStringLiteral("Send Document"), frames, parent),
      path_(std::move(path)), fileName_(std::move(fileName)), mimeType_(std::move(mimeType)), fileSize_(fileSize),
      onSend_(std::move(onSend)) {}

QString DocumentPreviewScreen::sizeText() const { return previewSizeText(fileSize_); }

QCoro::Task<std::function<void()>> DocumentPreviewScreen::prepare() {
    const std::optional<QString> caption = trimmedCaption();
    OnSend onSend = onSend_;
    const QString path = path_, name = fileName_, mime = mimeType_;
    co_return [onSend, path, name, mime, caption]() { onSend(path, name, mime, caption); };
}

}  // namespace velm::app
