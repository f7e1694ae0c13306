#include "velm_rodavuz/screens/chat/media_gallery.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/contact_info/profile_media.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/utils/logger.h"

#include "velm_rodavuz/services/snack_bar_host.h"

#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {
const QStringList kGalleryTypes = {QStringLiteral("image"), QStringLiteral("video")};
}

MediaGalleryServices withDefaultGallery(MediaGalleryServices s) {
    if (!s.mediaPage)
        s.mediaPage = [](const QString& chatId, const QStringList& types, int offset) {
            if (!chat::ChatSession::current()) throw std::runtime_error("NoChatSession");
            return chat::DatabaseService::instance().getMediaMessagesForChat(chatId, types, offset);
        };
    if (!s.resolve) s.resolve = [](const QString& stored) { return chat::MediaPathResolver::resolve(stored); };
    return s;
}

MediaGallery::MediaGallery(MediaGalleryServices services, QObject* parent)
    : QObject(parent), services_(withDefaultGallery(std::move(services))) {}

MediaGallery::~MediaGallery() = default;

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
    opening_ = std::move(opening);
    ++generation_;
    items_.clear();
    index_ = 0;
    nextOffset_ = kPageSize;
    exhausted_ = false;
    state_ = QStringLiteral("loading");
    Q_EMIT changed();
    std::vector<chat::Message> rows;
    try {
        rows = services_.mediaPage(opening_.conversationId, kGalleryTypes, 0);
    } catch (...) {
        Logger::error(QStringLiteral("Media gallery load failed: ") + core::currentExceptionText());
        state_ = QStringLiteral("failed");
        Q_EMIT changed();
        return;
    }
    std::erase_if(rows, [&](const chat::Message& m) {
        return !shows(m, opening_.ownId) || m.conversationId != opening_.conversationId;
    });
    std::stable_sort(rows.begin(), rows.end(),
                     [](const chat::Message& a, const chat::Message& b) { return a.createdAt.isBefore(b.createdAt); });
    for (const chat::Message& m : rows)
        if (std::optional<MediaItem> item = itemOf(m)) items_.push_back(std::move(*item));
    const auto at = std::find_if(items_.begin(), items_.end(),
                                 [&](const MediaItem& i) { return i.messageId == opening_.messageId; });
    // Nothing to show, or the tapped message is not among the newest page: the page closes.
    if (at == items_.end()) {
        close();
        return;
    }
    index_ = int(at - items_.begin());
    state_ = QStringLiteral("viewer");
    Q_EMIT itemsChanged();
    Q_EMIT changed();
}

void MediaGallery::showItems(std::vector<MediaItem> items, int start, Opening opening) {
    opening_ = std::move(opening);
    ++generation_;
    items_ = std::move(items);
    exhausted_ = true;
    if (items_.empty()) {
        close();
        return;
    }
    index_ = std::clamp(start, 0, int(items_.size()) - 1);
    state_ = QStringLiteral("viewer");
    Q_EMIT itemsChanged();
    Q_EMIT changed();
}

QVariantList MediaGallery::itemList() const {
    QVariantList out;
    for (const MediaItem& i : items_)
        out << QVariantMap{{"id", i.messageId},
                           {"source", QUrl::fromLocalFile(i.path).toString()},
                           {"isVideo", i.isVideo},
                           {"caption", i.caption.value_or(QString())}};
    return out;
}

QString MediaGallery::counter() const {
    // A single item needs no position.
    if (items_.size() < 2) return QString();
    return QString::number(index_ + 1) + QStringLiteral(" of ") + QString::number(items_.size());
}

std::vector<MediaItem> MediaGallery::loadMore() {
    std::vector<chat::Message> rows = services_.mediaPage(opening_.conversationId, kGalleryTypes, nextOffset_);
    nextOffset_ += kPageSize;
    std::vector<MediaItem> out;
    for (const chat::Message& m : rows)
        if (shows(m, opening_.ownId) && m.conversationId == opening_.conversationId)
            if (std::optional<MediaItem> item = itemOf(m)) out.push_back(std::move(*item));
    // A page whose rows were all hidden is not the end of the list.
    if (rows.empty()) exhausted_ = true;
    return out;
}

void MediaGallery::setIndex(int index) {
    if (state_ != QLatin1String("viewer") || index < 0 || index >= int(items_.size())) return;
    index_ = index;
    if (!exhausted_ && index_ >= int(items_.size()) - kLoadMoreWithin) {
        try {
            // Older pages follow the items held, newest of them first.
            std::vector<MediaItem> more = loadMore();
            items_.insert(items_.end(), more.begin(), more.end());
            if (!more.empty()) Q_EMIT itemsChanged();
        } catch (...) {
            Logger::error(QStringLiteral("Media gallery load failed: ") + core::currentExceptionText());
        }
    }
    Q_EMIT changed();
}

void MediaGallery::close() {
    ++generation_;
    const bool wasOpen = state_ != QLatin1String("closed");
    state_ = QStringLiteral("closed");
    items_.clear();
    index_ = 0;
    if (!wasOpen) return;
    Q_EMIT itemsChanged();
    Q_EMIT changed();
}

void MediaGallery::viewCurrent() {
    if (state_ != QLatin1String("viewer")) return;
    const MediaItem item = items_[size_t(index_)];
    if (item.isVideo) {
        MediaViewer::instance().showVideo(item.path, item.messageId);
        return;
    }
    auto forward = opening_.forward;
    const QString id = item.messageId;
    MediaViewer::ForwardImage onForward;
    if (forward) onForward = [forward, id](const QString& path) { forward(id, path); };
    MediaViewer::instance().showImage(item.path, item.caption.value_or(QString()), item.createdAt, onForward);
}

void MediaGallery::forwardCurrent() {
    if (state_ != QLatin1String("viewer") || !opening_.forward) return;
    const MediaItem& item = items_[size_t(index_)];
    opening_.forward(item.messageId, item.isVideo ? QString() : item.path);
}

bool MediaGallery::saveCurrent() {
    if (state_ != QLatin1String("viewer")) return false;
    const MediaItem item = items_[size_t(index_)];
    Logger::info(QStringLiteral("SAVE_DIAG: tap save — passedItem.messageId=") + item.messageId +
                 QStringLiteral(" passedItem.isVideo=") + (item.isVideo ? QStringLiteral("true") : QStringLiteral("false")) +
                 QStringLiteral(" passedItem.mediaPath=") + item.path);
    if (item.isVideo) {
        Logger::info(QStringLiteral("SAVE_DIAG: routing to saveVideo path=") + item.path);
        return ChatMediaSaveHelper::saveVideo(opening_.ui, item.path, item.createdAt);
    }
    Logger::info(QStringLiteral("SAVE_DIAG: routing to saveImage path=") + item.path);
    return ChatMediaSaveHelper::saveImage(opening_.ui, item.path, item.createdAt);
}

void MediaGallery::shareCurrent() {
    if (state_ != QLatin1String("viewer")) return;
    const MediaItem item = items_[size_t(index_)];
    SnackBarHost* bars = opening_.ui.snackBars;
    if (!QFileInfo(item.path).isFile()) {
        if (bars) bars->show(QStringLiteral("File not found"), 4000, SnackTone::Error);
        return;
    }
    if (!opening_.shareFile || !opening_.shareFile(item.path)) {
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
