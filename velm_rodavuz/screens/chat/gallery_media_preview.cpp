#include "velm_rodavuz/screens/chat/gallery_media_preview.h"

#include "core/async.h"
#include "velm_rodavuz/utils/image_send_compressor.h"

#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

namespace velm::app {

GalleryMediaPreviewScreen::GalleryMediaPreviewScreen(std::vector<GalleryMediaItem> items, OnAddMore onAddMore,
                                                     OnSendImage onSendImage, OnSendVideo onSendVideo,
                                                     FrameScheduler& frames, QObject* parent)
    : SendPreviewPage(QStringLiteral("gallery"), QStringLiteral("Send Media"), frames, parent),
      items_(std::move(items)), onAddMore_(std::move(onAddMore)), onSendImage_(std::move(onSendImage)),
      onSendVideo_(std::move(onSendVideo)) {}

QVariantList GalleryMediaPreviewScreen::itemList() const {
    QVariantList out;
    for (const GalleryMediaItem& item : items_)
        out << QVariantMap{{"path", item.path},
                           {"url", QUrl::fromLocalFile(item.path).toString()},
                           {"isImage", item.isImage},
                           {"name", QFileInfo(item.path).fileName()}};
    return out;
}

void GalleryMediaPreviewScreen::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == current_) return;
    current_ = index;
    Q_EMIT changed();
}

QString GalleryMediaPreviewScreen::counter() const {
    return QString::number(current_ + 1) + QStringLiteral(" / ") + QString::number(count());
}

void GalleryMediaPreviewScreen::toggleHd() {
    if (sending()) return;
    hd_ = !hd_;
    Q_EMIT changed();
}

void GalleryMediaPreviewScreen::removeItem(int index) {
    if (sending() || index < 0 || index >= count()) return;
    items_.erase(items_.begin() + index);
    if (items_.empty()) {
        back();
        return;
    }
    current_ = std::min(current_, count() - 1);
    Q_EMIT changed();
}

void GalleryMediaPreviewScreen::addMore() {
    if (sending() || !onAddMore_) return;
    core::start(addMoreSteps(QPointer<GalleryMediaPreviewScreen>(this), onAddMore_), QStringLiteral("gallery add more"));
}

QCoro::Task<> GalleryMediaPreviewScreen::addMoreSteps(QPointer<GalleryMediaPreviewScreen> self, OnAddMore onAddMore) {
    auto asking = onAddMore();
    const std::vector<GalleryMediaItem> more = co_await std::move(asking);
    if (!self || more.empty() || self->sending()) co_return;
    self->items_.insert(self->items_.end(), more.begin(), more.end());
    Q_EMIT self->changed();
}

QCoro::Task<std::function<void()>> GalleryMediaPreviewScreen::prepare() {
    const std::optional<QString> caption = trimmedCaption();
    const bool once = viewOnce();
    const bool hd = hd_;
    std::vector<GalleryMediaItem> items = items_;
    OnSendImage sendImage = onSendImage_;
    OnSendVideo sendVideo = onSendVideo_;
    // One after another, so one picture at a time is held in memory.
    for (GalleryMediaItem& item : items) {
        if (!item.isImage || hd) continue;
        auto compressing = image_send_compressor::compress(item.path);
        item.path = co_await std::move(compressing);
    }
    co_return [items, caption, once, sendImage, sendVideo]() {
        bool first = true;
        for (const GalleryMediaItem& item : items) {
            const std::optional<QString> itemCaption = first ? caption : std::nullopt;
            first = false;
            if (item.isImage)
                sendImage(item.path, itemCaption, once);
            else
                sendVideo(item.path, itemCaption, once, std::nullopt);
        }
    };
}

}  // namespace velm::app
