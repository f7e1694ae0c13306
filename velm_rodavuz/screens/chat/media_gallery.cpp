#include "velm_rodavuz/screens/chat/media_gallery.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/media_gallery_reads.h"
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"
#include "velm_rodavuz/screens/contact_info/profile_media.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/mpv_player.h"

#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {
const QString kTag = QStringLiteral("velm_chat");

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

GalleryVideoPlayer withDefaultVideo(GalleryVideoPlayer v) {
    if (!v.exists) v.exists = [] { return MpvPlayer::hasShared(); };
    if (!v.player) v.player = []() -> QObject* { return MpvPlayer::shared(); };
    if (!v.open) v.open = [](QString path) { return MpvPlayer::shared()->open(std::move(path)); };
    if (!v.play)
        v.play = [] {
            MpvPlayer* player = MpvPlayer::shared();
            player->setRate(1.0);
            player->play();
        };
    if (!v.togglePause) v.togglePause = [] { MpvPlayer::shared()->togglePause(); };
    if (!v.stop)
        v.stop = [] {
            MpvPlayer* player = MpvPlayer::shared();
            player->setRate(1.0);
            player->stop();
        };
    if (!v.destroy) v.destroy = [] { MpvPlayer::destroyShared(); };
    return v;
}
}  // namespace

QCoro::Task<bool> askGalleryDelete(QPointer<DialogService> dialogs) {
    if (!dialogs) co_return false;
    DialogRequest ask;
    ask.title = QStringLiteral("Delete Message");
    ask.message = QStringLiteral("This message will be permanently deleted from your device. This action cannot be undone.");
    ask.actions = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    ask.destructiveAction = QStringLiteral("Delete");
    auto asking = dialogs->ask(ask);
    const std::optional<QString> answer = co_await std::move(asking);
    co_return answer == QStringLiteral("Delete");
}

MediaGalleryServices withDefaultGallery(MediaGalleryServices s) {
    if (!s.around)
        s.around = [](std::shared_ptr<chat::ChatSession> session, QString chatId, QString messageId) {
            return media_gallery_reads::around(std::move(session), std::move(chatId), std::move(messageId),
                                               MediaGallery::kPageSize);
        };
    if (!s.beyond)
        s.beyond = [](std::shared_ptr<chat::ChatSession> session, QString chatId, chat::InstantPlace edge, bool newer) {
            return media_gallery_reads::beyond(std::move(session), std::move(chatId), edge, MediaGallery::kPageSize,
                                               newer);
        };
    if (!s.resolve) s.resolve = [](const QString& stored) { return chat::MediaPathResolver::resolve(stored); };
    s.video = withDefaultVideo(std::move(s.video));
    if (!s.edit)
        // The window sets its editor after the screens are made: asked at each edit.
        s.edit = [](QString path) -> QCoro::Task<std::optional<QString>> {
            const MediaViewer::EditImage editor = MediaViewer::instance().imageEditor();
            if (!editor) co_return std::nullopt;
            auto editing = editor(std::move(path));
            co_return co_await std::move(editing);
        };
    return s;
}

MediaGallery::MediaGallery(MediaGalleryServices services, QObject* parent)
    : QObject(parent),
      services_(withDefaultGallery(std::move(services))),
      zoom_(std::make_unique<MediaGalleryZoom>()) {}

MediaGallery::~MediaGallery() {
    // The shared player outlives this gallery: it stops, and is kept.
    if (videoActive_) stopVideo();
}

bool MediaGallery::shows(const chat::Message& m, const std::optional<QString>& ownId) {
    if (m.mediaPath.value_or(QString()).isEmpty()) return false;
    if (profile_media::isReceivedViewOnceMedia(m, ownId)) return false;
    if (ownId && m.senderId == *ownId) return true;
    return !m.downloadStatus || *m.downloadStatus == QLatin1String("completed");
}

std::optional<MediaItem> MediaGallery::itemOf(const chat::Message& m) const {
    MediaItem item;
    item.messageId = m.id;
    try {
        item.path = services_.resolve(m.mediaPath.value_or(QString()));
    } catch (...) {
        // A path outside the program's folders is no picture of this gallery.
        Logger::warning(QStringLiteral("Media gallery skips ") + m.id + QStringLiteral(": ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
    item.isVideo = m.type == QLatin1String("video");
    const QString caption = m.content.value_or(QString());
    if (!caption.isEmpty()) item.caption = caption;
    item.createdAt = m.createdAt;
    return item;
}

void MediaGallery::open(Opening opening) {
    if (videoActive_) stopVideo();
    opening_ = std::move(opening);
    ++generation_;
    items_.clear();
    index_ = 0;
    session_ = chat::ChatSession::current();
    hasOlder_ = hasNewer_ = readingOlder_ = readingNewer_ = false;
    state_ = QStringLiteral("loading");
    Q_EMIT changed();
    core::start(readAround(QPointer<MediaGallery>(this), generation_), QStringLiteral("gallery opening"));
}

QCoro::Task<> MediaGallery::readAround(QPointer<MediaGallery> self, int generation) {
    std::optional<chat::MediaWindow> window;
    std::optional<QString> failure;
    try {
        auto reading = self->services_.around(self->session_, self->opening_.conversationId, self->opening_.messageId);
        window = co_await std::move(reading);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    // Closed, or opened on another picture, while it read.
    if (!self || self->generation_ != generation) co_return;
    if (failure) {
        Logger::error(QStringLiteral("Media gallery load failed: ") + *failure);
        self->state_ = QStringLiteral("failed");
        Q_EMIT self->changed();
        co_return;
    }
    if (window) self->items_ = self->itemsOf(window->rows);
    const auto at = std::find_if(self->items_.begin(), self->items_.end(),
                                 [&](const MediaItem& i) { return i.messageId == self->opening_.messageId; });
    // Nothing to show: the tapped message is no picture or video of this conversation.
    if (at == self->items_.end()) {
        self->close();
        co_return;
    }
    self->index_ = int(at - self->items_.begin());
    self->oldest_ = window->oldest;
    self->newest_ = window->newest;
    self->hasOlder_ = window->hasOlder;
    self->hasNewer_ = window->hasNewer;
    self->state_ = QStringLiteral("viewer");
    self->shown();
    self->readNearTheEnds();
}

void MediaGallery::showItems(std::vector<MediaItem> items, int start, Opening opening) {
    if (videoActive_) stopVideo();
    opening_ = std::move(opening);
    ++generation_;
    items_ = std::move(items);
    session_.reset();
    hasOlder_ = hasNewer_ = readingOlder_ = readingNewer_ = false;
    if (items_.empty()) {
        close();
        return;
    }
    index_ = std::clamp(start, 0, int(items_.size()) - 1);
    state_ = QStringLiteral("viewer");
    shown();
}

void MediaGallery::shown() {
    editedImages_.clear();
    barsVisible_ = true;
    zoom_->reset();
    Q_EMIT itemsChanged();
    Q_EMIT changed();
    if (items_[size_t(index_)].isVideo) startVideo(items_[size_t(index_)].path);
}

QVariantList MediaGallery::itemList() const {
    QVariantList out;
    for (const MediaItem& i : items_)
        out << QVariantMap{{"id", i.messageId},
                           {"source", QUrl::fromLocalFile(displayPath(i)).toString()},
                           {"isVideo", i.isVideo},
                           {"caption", i.caption.value_or(QString())}};
    return out;
}

QString MediaGallery::counter() const {
    // A single item needs no position.
    if (items_.size() < 2) return QString();
    return QString::number(index_ + 1) + QStringLiteral(" of ") + QString::number(items_.size());
}

QString MediaGallery::caption() const {
    const MediaItem* item = current();
    return item ? item->caption.value_or(QString()) : QString();
}

const MediaItem* MediaGallery::current() const {
    if (state_ != QLatin1String("viewer") || index_ < 0 || index_ >= int(items_.size())) return nullptr;
    return &items_[size_t(index_)];
}

bool MediaGallery::canEdit() const {
    const MediaItem* item = current();
    return item && !item->isVideo;
}

QObject* MediaGallery::player() const {
    const MediaItem* item = current();
    return item && item->isVideo && videoActive_ && services_.video.exists() ? services_.video.player() : nullptr;
}

QObject* MediaGallery::zoomObject() const { return zoom_.get(); }

QString MediaGallery::displayPath(const MediaItem& item) const {
    if (item.isVideo) return item.path;
    const auto edited = editedImages_.find(item.messageId);
    return edited == editedImages_.end() ? item.path : edited->second;
}

QString MediaGallery::sourceAt(int index) const {
    if (index < 0 || index >= int(items_.size())) return QString();
    return QUrl::fromLocalFile(displayPath(items_[size_t(index)])).toString();
}

std::vector<MediaItem> MediaGallery::itemsOf(const std::vector<chat::Message>& rows) const {
    std::vector<MediaItem> out;
    for (const chat::Message& m : rows) {
        if (!shows(m, opening_.ownId) || m.conversationId != opening_.conversationId) continue;
        if (std::optional<MediaItem> item = itemOf(m)) out.push_back(std::move(*item));
    }
    return out;
}

void MediaGallery::readNearTheEnds() {
    if (state_ != QLatin1String("viewer")) return;
    if (hasOlder_ && !readingOlder_ && index_ < kLoadMoreWithin) {
        readingOlder_ = true;
        core::start(readBeyond(QPointer<MediaGallery>(this), generation_, false), QStringLiteral("gallery older page"));
    }
    if (hasNewer_ && !readingNewer_ && index_ >= int(items_.size()) - kLoadMoreWithin) {
        readingNewer_ = true;
        core::start(readBeyond(QPointer<MediaGallery>(this), generation_, true), QStringLiteral("gallery newer page"));
    }
}

QCoro::Task<> MediaGallery::readBeyond(QPointer<MediaGallery> self, int generation, bool newer) {
    std::optional<chat::MediaWindow> page;
    std::optional<QString> failure;
    try {
        auto reading = self->services_.beyond(self->session_, self->opening_.conversationId,
                                              newer ? self->newest_ : self->oldest_, newer);
        page = co_await std::move(reading);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self || self->generation_ != generation) co_return;
    (newer ? self->readingNewer_ : self->readingOlder_) = false;
    // The next page change near this end asks again.
    if (failure) {
        Logger::error(QStringLiteral("Media gallery load failed: ") + *failure);
        co_return;
    }
    std::vector<MediaItem> items = self->itemsOf(page->rows);
    if (newer) {
        self->newest_ = page->newest;
        self->hasNewer_ = page->hasNewer;
        self->items_.insert(self->items_.end(), items.begin(), items.end());
    } else {
        // Older items go before the items held; the page shown stays the same item.
        self->oldest_ = page->oldest;
        self->hasOlder_ = page->hasOlder;
        self->items_.insert(self->items_.begin(), items.begin(), items.end());
        self->index_ += int(items.size());
    }
    if (!items.empty()) {
        Q_EMIT self->itemsChanged();
        Q_EMIT self->changed();
    }
    // A page whose rows were all hidden is not the end: the next one is read.
    self->readNearTheEnds();
}

void MediaGallery::setIndex(int index) {
    if (state_ != QLatin1String("viewer") || index < 0 || index >= int(items_.size())) return;
    if (index != index_) {
        const MediaItem& from = items_[size_t(index_)];
        const MediaItem& to = items_[size_t(index)];
        Logger::info(QStringLiteral("SAVE_DIAG: _onPageChanged from=") + QString::number(index_) +
                     QStringLiteral("(msg=") + from.messageId + QStringLiteral(",video=") + flag(from.isVideo) +
                     QStringLiteral(") to=") + QString::number(index) + QStringLiteral("(msg=") + to.messageId +
                     QStringLiteral(",video=") + flag(to.isVideo) + QStringLiteral(")"));
        if (from.isVideo) stopVideo();
        zoom_->reset();
        index_ = index;
        barsVisible_ = true;
        Q_EMIT changed();
        if (to.isVideo) startVideo(to.path);
    }
    readNearTheEnds();
    Q_EMIT changed();
}

void MediaGallery::close() {
    if (videoActive_) stopVideo();
    ++generation_;
    zoom_->reset();
    editedImages_.clear();
    const bool wasOpen = state_ != QLatin1String("closed");
    state_ = QStringLiteral("closed");
    items_.clear();
    index_ = 0;
    session_.reset();
    if (!wasOpen) return;
    Q_EMIT itemsChanged();
    Q_EMIT changed();
}

void MediaGallery::toggleBars() {
    if (!current()) return;
    barsVisible_ = !barsVisible_;
    Q_EMIT changed();
}

void MediaGallery::videoTap(double x, double y, double width, double height) {
    const MediaItem* item = current();
    if (!item || !item->isVideo) return;
    // The centre of the picture, which stands above the bottom bar.
    const double centreX = width / 2, centreY = (height - kBottomBarExtent) / 2;
    if (std::abs(x - centreX) < kPlayPauseReach && std::abs(y - centreY) < kPlayPauseReach) {
        if (videoActive_ && services_.video.exists()) services_.video.togglePause();
        return;
    }
    toggleBars();
}

int MediaGallery::videoDragTarget(double dx, double velocity, double width) const {
    if (!current() || width <= 0) return index_;
    const double reach = width * kVideoDragShare;
    int target = index_;
    if (dx <= -reach || velocity < -kVideoFlingSpeed) target = index_ + 1;
    else if (dx >= reach || velocity > kVideoFlingSpeed) target = index_ - 1;
    return std::clamp(target, 0, int(items_.size()) - 1);
}

void MediaGallery::startVideo(const QString& path) {
    videoReady_ = false;
    videoActive_ = true;
    const int videoGeneration = ++videoGeneration_;
    if (!services_.video.exists()) Logger::info(QStringLiteral("GALLERY_DEBUG: Creating new shared Player"), kTag);
    services_.video.player();
    Q_EMIT changed();
    core::start(openVideo(QPointer<MediaGallery>(this), path, videoGeneration), QStringLiteral("gallery video"));
}

QCoro::Task<> MediaGallery::openVideo(QPointer<MediaGallery> self, QString path, int videoGeneration) {
    GalleryVideoPlayer video = self->services_.video;
    Logger::info(QStringLiteral("GALLERY_DEBUG: Opening video: ") + path, kTag);
    try {
        auto opening = video.open(path);
        co_await std::move(opening);
        // Another page took the player, or the gallery closed: that one owns it now.
        if (!self || self->videoGeneration_ != videoGeneration) co_return;
        video.play();
        self->videoReady_ = true;
        Q_EMIT self->changed();
    } catch (...) {
        Logger::error(QStringLiteral("GALLERY_DEBUG: Error initializing video: ") + core::currentExceptionText(), kTag);
        if (video.exists()) video.destroy();
        // The page keeps saying "Loading video..."; the next video makes a new player.
        if (self && self->videoGeneration_ == videoGeneration) Q_EMIT self->changed();
    }
}

void MediaGallery::stopVideo() {
    ++videoGeneration_;
    videoActive_ = false;
    videoReady_ = false;
    if (services_.video.exists()) {
        try {
            services_.video.stop();
        } catch (...) {
            Logger::error(QStringLiteral("GALLERY_DEBUG: Error stopping video: ") + core::currentExceptionText(), kTag);
        }
    }
    Q_EMIT changed();
}

void MediaGallery::editCurrent() {
    const MediaItem* item = current();
    if (!item || item->isVideo || !services_.edit) return;
    core::start(openEditor(QPointer<MediaGallery>(this), item->messageId, displayPath(*item), generation_),
                QStringLiteral("gallery edit"));
}

QCoro::Task<> MediaGallery::openEditor(QPointer<MediaGallery> self, QString messageId, QString path, int generation) {
    auto editing = self->services_.edit(std::move(path));
    const std::optional<QString> edited = co_await std::move(editing);
    // Closed, or opened on another list, while the editor was up.
    if (!edited || !self || self->generation_ != generation) co_return;
    self->editedImages_[messageId] = *edited;
    ++self->editRevision_;
    Q_EMIT self->editRevisionChanged();
}

void MediaGallery::forwardCurrent() {
    if (state_ != QLatin1String("viewer") || !opening_.forward) return;
    const MediaItem& item = items_[size_t(index_)];
    opening_.forward(item.messageId, item.isVideo ? QString() : displayPath(item));
}

void MediaGallery::saveCurrent() {
    if (state_ != QLatin1String("viewer")) return;
    const MediaItem item = items_[size_t(index_)];
    Logger::info(QStringLiteral("SAVE_DIAG: tap save — passedItem.messageId=") + item.messageId +
                 QStringLiteral(" passedItem.isVideo=") + flag(item.isVideo) +
                 QStringLiteral(" passedItem.mediaPath=") + item.path);
    if (item.isVideo) {
        Logger::info(QStringLiteral("SAVE_DIAG: routing to saveVideo path=") + item.path);
        core::start(QStringLiteral("gallery video save"),
                    [&] { return ChatMediaSaveHelper::saveVideo(opening_.ui, item.path, item.createdAt); });
        return;
    }
    const QString shown = displayPath(item);
    Logger::info(QStringLiteral("SAVE_DIAG: routing to saveImage path=") + shown);
    core::start(QStringLiteral("gallery image save"),
                [&] { return ChatMediaSaveHelper::saveImage(opening_.ui, shown, item.createdAt); });
}

void MediaGallery::shareCurrent() {
    if (state_ != QLatin1String("viewer")) return;
    const QString path = displayPath(items_[size_t(index_)]);
    SnackBarHost* bars = opening_.ui.snackBars;
    if (!QFileInfo(path).isFile()) {
        if (bars) bars->show(QStringLiteral("File not found"), 4000, SnackTone::Error);
        return;
    }
    if (!opening_.shareFile || !opening_.shareFile(path)) {
        if (bars) bars->show(QStringLiteral("Failed to share: the file could not be handed over"), 4000, SnackTone::Error);
    }
}

void MediaGallery::deleteCurrent() {
    if (state_ != QLatin1String("viewer")) return;
    core::start(confirmAndDelete(QPointer<MediaGallery>(this), items_[size_t(index_)].messageId, generation_),
                QStringLiteral("gallery delete"));
}

QCoro::Task<> MediaGallery::confirmAndDelete(QPointer<MediaGallery> self, QString messageId, int generation) {
    bool confirmed = true;
    if (self->opening_.confirmDelete) {
        auto asking = self->opening_.confirmDelete();
        confirmed = co_await std::move(asking);
    }
    if (!self || !confirmed || self->generation_ != generation) co_return;
    auto deleted = self->opening_.deleted;
    self->close();
    if (deleted) deleted(messageId);
}

}  // namespace velm::app
