#include "velm_rodavuz/screens/chat/gallery_media_preview.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "platform/video_transcoder.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/image_send_compressor.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/video_compression_utils.h"
#include "velm_rodavuz/widgets/mpv_player.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {

constexpr qint64 kGalleryHdSnackMs = 1200;
constexpr qint64 kGallerySnackMs = 4000;
const QString kThumbFolder = QStringLiteral("gallery_preview_thumbs");

QString qualityLabel(const QString& quality) {
    if (quality == u"low") return QStringLiteral("Low");
    if (quality == u"high") return QStringLiteral("High");
    return QStringLiteral("Medium");
}

int thumbWidthForThisScreen() {
    const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    if (!screen) return GalleryMediaPreviewScreen::videoThumbDecodePixels(720, 1);
    const QSize size = screen->size();
    return GalleryMediaPreviewScreen::videoThumbDecodePixels(std::min(size.width(), size.height()),
                                                             screen->devicePixelRatio());
}

}  // namespace

int GalleryMediaPreviewScreen::videoThumbDecodePixels(double shortestSide, double devicePixelRatio) {
    const int hero = std::clamp(int(std::lround(shortestSide * devicePixelRatio)), 720, 2048);
    const int strip = std::clamp(int(std::lround(64 * devicePixelRatio)), 64, 512);
    return std::max(hero, strip);
}

QString GalleryMediaPreviewScreen::thumbnailFileName(const QString& videoPath, int width) {
    // Seed 0: the same path finds the same file in a later run.
    return QStringLiteral("gprev_") + QString::number(qHash(videoPath, 0)) + QLatin1Char('_') +
           QString::number(width) + QStringLiteral(".jpg");
}

GalleryMediaPreviewScreen::GalleryMediaPreviewScreen(std::vector<GalleryMediaItem> items, OnAddMore onAddMore,
                                                     OnSendImage onSendImage, OnSendVideo onSendVideo,
                                                     FrameScheduler& frames, Services services, QObject* parent)
    : SendPreviewPage(QStringLiteral("gallery"), QStringLiteral("Send Media"), frames, parent),
      items_(std::move(items)), onAddMore_(std::move(onAddMore)), onSendImage_(std::move(onSendImage)),
      onSendVideo_(std::move(onSendVideo)), services_(std::move(services)) {
    std::vector<GalleryMediaItem> videos;
    for (const GalleryMediaItem& item : items_) {
        holdDraftFile(item.path);
        if (item.isImage) continue;
        thumbnailLoading_.insert(item.path, true);
        quality_.insert(item.path, QStringLiteral("medium"));
        videos.push_back(item);
    }
    QPointer<GalleryMediaPreviewScreen> self(this);
    frames.afterNextFrame([self, videos]() {
        if (!self || !self->isOpen()) return;
        self->startThumbnails(videos);
        self->startHeroSync();
    });
}

GalleryMediaPreviewScreen::~GalleryMediaPreviewScreen() {
    // A player still opening sees the generation move on and lets go.
    ++heroGeneration_;
    if (heroPlayer_) heroPlayer_->stop();
}

MpvPlayer* GalleryMediaPreviewScreen::heroPlayer() const { return heroPlayer_.data(); }
QObject* GalleryMediaPreviewScreen::heroPlayerObject() const { return heroPlayer_.data(); }
bool GalleryMediaPreviewScreen::heroReady() const { return heroPlayer_ && !heroLoading_ && !sending(); }

QVariantList GalleryMediaPreviewScreen::itemList() const {
    QVariantList out;
    for (const GalleryMediaItem& item : items_) {
        const std::optional<QString> thumb = item.isImage ? std::nullopt : thumbnailOf(item.path);
        out << QVariantMap{{"path", item.path},
                           {"url", QUrl::fromLocalFile(item.path).toString()},
                           {"isImage", item.isImage},
                           {"name", QFileInfo(item.path).fileName()},
                           {"thumbnail", thumb ? QUrl::fromLocalFile(*thumb).toString() : QString()},
                           {"thumbnailLoading", thumbnailLoading_.value(item.path, false)}};
    }
    return out;
}

std::optional<QString> GalleryMediaPreviewScreen::thumbnailOf(const QString& path) const {
    const auto it = thumbnails_.constFind(path);
    if (it == thumbnails_.cend()) return std::nullopt;
    return *it;
}

void GalleryMediaPreviewScreen::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == current_) return;
    current_ = index;
    Q_EMIT changed();
    startHeroSync();
}

QString GalleryMediaPreviewScreen::heading() const {
    return QStringLiteral("Send ") + QString::number(count()) + QStringLiteral(" item") +
           (count() == 1 ? QString() : QStringLiteral("s"));
}

bool GalleryMediaPreviewScreen::hasImage() const {
    return std::any_of(items_.begin(), items_.end(), [](const GalleryMediaItem& i) { return i.isImage; });
}

bool GalleryMediaPreviewScreen::qualityShown() const {
    return current_ >= 0 && current_ < count() && !items_[size_t(current_)].isImage;
}

QString GalleryMediaPreviewScreen::qualityText() const {
    if (!qualityShown()) return QString();
    return QStringLiteral("Video quality: ") + qualityLabel(qualityOf(items_[size_t(current_)].path));
}

QString GalleryMediaPreviewScreen::qualityTooltip() const {
    return QStringLiteral("Compression for this video if over ") +
           QString::number(double(kTranscodeOverBytes) / 1048576.0, 'f', 0) +
           QStringLiteral(" MB. Tap to cycle quality.");
}

void GalleryMediaPreviewScreen::toggleHd() {
    if (sending()) return;
    hd_ = !hd_;
    services_.snackBars.hide();
    services_.snackBars.show(hd_ ? QStringLiteral("HD — higher quality, larger files") : QStringLiteral("Standard quality"),
                             kGalleryHdSnackMs);
    Q_EMIT changed();
}

void GalleryMediaPreviewScreen::cycleVideoQuality() {
    if (sending() || !qualityShown()) return;
    const QString path = items_[size_t(current_)].path;
    const QString now = qualityOf(path);
    quality_.insert(path, now == u"medium" ? QStringLiteral("low")
                          : now == u"low"  ? QStringLiteral("high")
                                           : QStringLiteral("medium"));
    Q_EMIT changed();
}

void GalleryMediaPreviewScreen::removeItem(int index) {
    if (sending() || index < 0 || index >= count()) return;
    const GalleryMediaItem gone = items_[size_t(index)];
    if (!gone.isImage) {
        quality_.remove(gone.path);
        thumbnails_.remove(gone.path);
        thumbnailLoading_.remove(gone.path);
    }
    items_.erase(items_.begin() + index);
    if (items_.empty()) {
        back();
        return;
    }
    if (current_ > index) --current_;
    current_ = std::clamp(current_, 0, count() - 1);
    Q_EMIT changed();
    startHeroSync();
}

void GalleryMediaPreviewScreen::addMore() {
    if (sending() || !onAddMore_) return;
    core::start(addMoreSteps(QPointer<GalleryMediaPreviewScreen>(this), onAddMore_), QStringLiteral("gallery add more"));
}

QCoro::Task<> GalleryMediaPreviewScreen::addMoreSteps(QPointer<GalleryMediaPreviewScreen> self, OnAddMore onAddMore) {
    std::vector<GalleryMediaItem> more;
    try {
        auto asking = onAddMore();
        more = co_await std::move(asking);
    } catch (...) {
        if (self && self->isOpen())
            self->services_.snackBars.show(QStringLiteral("Failed to add more: ") + core::currentExceptionText(),
                                           kGallerySnackMs);
        co_return;
    }
    if (!self || !self->isOpen() || more.empty()) co_return;
    const int first = self->count();
    std::vector<GalleryMediaItem> videos;
    for (const GalleryMediaItem& item : more) {
        self->items_.push_back(item);
        self->holdDraftFile(item.path);
        if (item.isImage) continue;
        self->thumbnailLoading_.insert(item.path, true);
        if (!self->quality_.contains(item.path)) self->quality_.insert(item.path, QStringLiteral("medium"));
        videos.push_back(item);
    }
    // The pager jumps to the first new item.
    self->current_ = first;
    Q_EMIT self->changed();
    self->startThumbnails(videos);
    self->startHeroSync();
}

void GalleryMediaPreviewScreen::cropImage(int index) {
    if (sending() || index < 0 || index >= count()) return;
    services_.snackBars.show(QStringLiteral("Crop is available on Android and iOS"), kGallerySnackMs);
}

void GalleryMediaPreviewScreen::openMarkerEditor(int index) {
    if (sending() || !imageEditor_ || index < 0 || index >= count() || !items_[size_t(index)].isImage) return;
    core::start(markerSteps(QPointer<GalleryMediaPreviewScreen>(this), imageEditor_, index, items_[size_t(index)].path),
                QStringLiteral("gallery marker"));
}

QCoro::Task<> GalleryMediaPreviewScreen::markerSteps(QPointer<GalleryMediaPreviewScreen> self, OpenImageEditor editor,
                                                     int index, QString path) {
    auto editing = editor(path);
    const std::optional<QString> edited = co_await std::move(editing);
    if (!edited || !self || !self->isOpen() || index >= self->count()) co_return;
    // The file that stood there before stays held with the page: another item may show it.
    self->items_[size_t(index)] = GalleryMediaItem{*edited, true};
    self->holdDraftFile(*edited);
    Q_EMIT self->changed();
}

void GalleryMediaPreviewScreen::startThumbnails(const std::vector<GalleryMediaItem>& videos) {
    const int width = thumbWidthForThisScreen();
    for (const GalleryMediaItem& video : videos)
        core::start(loadVideoThumbnail(QPointer<GalleryMediaPreviewScreen>(this), video.path, width),
                    QStringLiteral("gallery video thumbnail"));
}

QCoro::Task<> GalleryMediaPreviewScreen::loadVideoThumbnail(QPointer<GalleryMediaPreviewScreen> self, QString path,
                                                            int width) {
    if (!self || self->thumbnails_.contains(path)) co_return;
    std::optional<QString> thumb;
    try {
        const QString folder = QDir(chat::MediaPathResolver::cachePath()).filePath(kThumbFolder);
        if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error("cannot make " + folder.toStdString());
        const QString name = thumbnailFileName(path, width);
        if (QFileInfo(QDir(folder).filePath(name)).isFile()) {
            thumb = QDir(folder).filePath(name);
        } else {
            auto making = chat::VideoThumbnailHelper::generateThumbnail(width, folder, name, 65, path);
            thumb = co_await std::move(making);
        }
    } catch (...) {
        Logger::info(QStringLiteral("Gallery video thumbnail failed: ") + core::currentExceptionText(),
                     QStringLiteral("velm_chat"));
    }
    if (!self || !self->isOpen()) co_return;
    if (thumb) self->thumbnails_.insert(path, *thumb);
    self->thumbnailLoading_.insert(path, false);
    Q_EMIT self->changed();
}

void GalleryMediaPreviewScreen::setVideoSurfaceAvailable(bool available) {
    if (surface_ == available) return;
    surface_ = available;
    startHeroSync();
}

void GalleryMediaPreviewScreen::startHeroSync() {
    core::start(syncHeroVideoPlayer(QPointer<GalleryMediaPreviewScreen>(this)), QStringLiteral("gallery hero video"));
}

void GalleryMediaPreviewScreen::releaseHeroPlayer() {
    QPointer<MpvPlayer> old = heroPlayer_;
    heroPlayer_ = nullptr;
    heroPath_.clear();
    heroLoading_ = false;
    if (old) old->stop();
    Q_EMIT heroChanged();
}

QCoro::Task<> GalleryMediaPreviewScreen::syncHeroVideoPlayer(QPointer<GalleryMediaPreviewScreen> self) {
    if (!self || self->sending() || !self->isOpen()) co_return;
    const int index = std::clamp(self->current_, 0, std::max(0, self->count() - 1));
    if (self->items_.empty() || self->items_[size_t(index)].isImage || !self->surface_ || !self->playerSource_) {
        if (self->heroPlayer_ || self->heroLoading_) self->releaseHeroPlayer();
        co_return;
    }
    const QString path = self->items_[size_t(index)].path;
    if (self->heroPlayer_ && self->heroPath_ == path) co_return;
    const quint64 generation = ++self->heroGeneration_;
    self->releaseHeroPlayer();
    MpvPlayer* player = nullptr;
    try {
        player = self->playerSource_();
    } catch (...) {
        Logger::info(QStringLiteral("Gallery hero video player failed: ") + core::currentExceptionText(),
                     QStringLiteral("velm_chat"));
    }
    if (!player) co_return;
    // Bound to the page's surface while it opens: libmpv draws only through one.
    QPointer<MpvPlayer> opening(player);
    self->heroPlayer_ = player;
    self->heroPath_ = path;
    self->heroLoading_ = true;
    Q_EMIT self->heroChanged();
    try {
        auto loading = player->open(path);
        co_await std::move(loading);
        if (!self || self->heroGeneration_ != generation) co_return;
        self->heroLoading_ = false;
        Q_EMIT self->heroChanged();
    } catch (...) {
        Logger::info(QStringLiteral("Gallery hero video player failed: ") + core::currentExceptionText(),
                     QStringLiteral("velm_chat"));
        if (self && self->heroGeneration_ == generation) self->releaseHeroPlayer();
    }
}

QCoro::Task<std::function<void()>> GalleryMediaPreviewScreen::prepare() {
    QPointer<GalleryMediaPreviewScreen> self(this);
    const std::optional<QString> caption = trimmedCaption();
    const bool hd = hd_;
    const std::vector<GalleryMediaItem> items = items_;
    const QHash<QString, QString> qualities = quality_;
    const std::shared_ptr<platform::VideoTranscoder> transcoder = services_.transcoder;
    QPointer<DialogService> dialogs(services_.dialogs);
    OnSendImage sendImage = onSendImage_;
    OnSendVideo sendVideo = onSendVideo_;
    std::function<void()> nothing;

    std::vector<QString> toTranscode;
    for (const GalleryMediaItem& item : items) {
        if (item.isImage) continue;
        try {
            if (double(QFileInfo(item.path).size()) / 1048576.0 <= 1.0) continue;
            auto planning = video_compression_utils::planVideoSend(
                transcoder, item.path, qualities.value(item.path, QStringLiteral("medium")));
            const video_compression_utils::VideoSendPlan plan = co_await std::move(planning);
            if (plan.transcodeNeeded)
                toTranscode.push_back(item.path);
            else
                Logger::info(QStringLiteral("🎬 SEND: no transcode for ") + item.path + QStringLiteral(" (") +
                             plan.reason + QStringLiteral(")"));
        } catch (...) {
            // Sent unchanged.
        }
    }
    if (self) self->releaseHeroPlayer();

    QHash<QString, QString> answers;
    for (const GalleryMediaItem& item : items) answers.insert(item.path, item.path);
    // One after another, so one picture at a time is held in memory.
    for (const GalleryMediaItem& item : items) {
        if (!item.isImage) continue;
        auto compressing = image_send_compressor::compress(item.path, hd);
        const QString answer = co_await std::move(compressing);
        answers.insert(item.path, answer);
    }
    QHash<QString, QString> transcoded;
    if (!toTranscode.empty()) {
        if (!self || !self->isOpen()) co_return nothing;
        const int total = int(toTranscode.size());
        const QString text = total == 1 ? QStringLiteral("Compressing video...")
                                        : QStringLiteral("Compressing video 1 of ") + QString::number(total) +
                                              QStringLiteral("...");
        const int progress = dialogs ? dialogs->showProgress(DialogRequest{QString(), text, {}, false,
                                                                           QStringLiteral("progress"),
                                                                           QStringLiteral("This may take a moment")})
                                     : 0;
        for (int i = 0; i < total; ++i) {
            if (!self || !self->isOpen()) break;
            const QString path = toTranscode[size_t(i)];
            auto onProgress = [i, total](double fraction) {
                Logger::info(QStringLiteral("🎬 GROUPED: Video ") + QString::number(i + 1) + QLatin1Char('/') +
                             QString::number(total) + QLatin1Char(' ') + QString::number(int(fraction * 100)) +
                             QLatin1Char('%'));
            };
            auto compressing = video_compression_utils::compressVideoWithQuality(
                transcoder, path, qualities.value(path, QStringLiteral("medium")), onProgress);
            const std::optional<QString> copy = co_await std::move(compressing);
            if (copy) transcoded.insert(path, *copy);
        }
        // Closed whether or not the page is still there: nothing else would take it away.
        if (dialogs) dialogs->closeProgress(progress);
        if (!self || !self->isOpen()) co_return nothing;
    }
    const bool once = self ? self->viewOnce() : false;
    co_return [items, answers, transcoded, caption, once, sendImage, sendVideo]() {
        bool first = true;
        for (const GalleryMediaItem& item : items) {
            const std::optional<QString> itemCaption = first ? caption : std::nullopt;
            first = false;
            if (item.isImage) {
                sendImage(answers.value(item.path, item.path), itemCaption, once);
                continue;
            }
            const auto copy = transcoded.constFind(item.path);
            if (copy != transcoded.cend())
                sendVideo(*copy, itemCaption, once, item.path);
            else
                sendVideo(item.path, itemCaption, once, std::nullopt);
        }
    };
}

}  // namespace velm::app
