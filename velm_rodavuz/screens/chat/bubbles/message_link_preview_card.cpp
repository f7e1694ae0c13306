#include "velm_rodavuz/screens/chat/bubbles/message_link_preview_card.h"

#include "core/async.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/services/link_preview/link_preview_resolver.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"

#include <QUrl>

#include <utility>

namespace velm::app {

MessageLinkPreviewCard::MessageLinkPreviewCard(QString url, TapAction tap, QObject* parent)
    : QObject(parent),
      url_(std::move(url)),
      host_(link_preview::displayHost(url_)),
      fetchUrl_(link_preview::prepareFetchUrl(url_)),
      tap_(std::move(tap)) {
    // What memory or the disk already knows is drawn in the first frame.
    if (fetchUrl_) {
        if (std::optional<CachedLinkPreview> known = link_preview::known(*fetchUrl_)) {
            take(known->negative, known->metadata);
            resolveImage(false);
            return;
        }
        core::start(load(this, *fetchUrl_), QStringLiteral("link preview"));
        return;
    }
    loading_ = false;
    failed_ = true;
}

std::optional<QString> MessageLinkPreviewCard::previewedLink(const chat::Message& message) {
    if (message.type != u"text") return std::nullopt;
    if (chat::view_once_utils::isViewOnceMessage(message.content)) return std::nullopt;
    const QStringList links = extractUrlsFromText(message.content.value_or(QString()));
    if (links.isEmpty()) return std::nullopt;
    return links.first();
}

QString MessageLinkPreviewCard::title() const {
    const QString t = metadata_ && metadata_->title ? metadata_->title->trimmed() : QString();
    return t.isEmpty() ? host_ : t;
}

QString MessageLinkPreviewCard::description() const {
    const QString d = metadata_ && metadata_->description ? metadata_->description->trimmed() : QString();
    if (link_preview::isRedundantDescription(title(), d, fetchUrl_.value_or(QString()), url_)) return QString();
    return d;
}

std::optional<QString> MessageLinkPreviewCard::imageAddress() const {
    if (loading_ || failed_ || !metadata_ || !fetchUrl_) return std::nullopt;
    return link_preview::absoluteImage(metadata_->image, *fetchUrl_);
}

QString MessageLinkPreviewCard::imageSource() const {
    return localImagePath_ ? QUrl::fromLocalFile(*localImagePath_).toString() : QString();
}

void MessageLinkPreviewCard::tap() {
    if (tap_) tap_(url_);
}

void MessageLinkPreviewCard::take(bool negative, std::optional<LinkMetadata> metadata) {
    metadata_ = std::move(metadata);
    failed_ = negative;
    loading_ = false;
}

void MessageLinkPreviewCard::resolveImage(bool redraw) {
    const std::optional<QString> address = imageAddress();
    if (!address) return;
    if (std::optional<QString> path = LinkPreviewOgImageCache::pathIfExistsSync(*address)) {
        localImagePath_ = path;
        imageLoading_ = false;
        if (redraw) Q_EMIT changed();
        return;
    }
    if (imageLoading_) return;
    imageLoading_ = true;
    localImagePath_.reset();
    if (redraw) Q_EMIT changed();
    core::start(downloadImage(this, *address), QStringLiteral("link preview picture"));
}

QCoro::Task<> MessageLinkPreviewCard::load(QPointer<MessageLinkPreviewCard> self, QString fetchUrl) {
    const CachedLinkPreview entry = co_await link_preview::resolve(fetchUrl);
    if (!self) co_return;
    self->take(entry.negative, entry.metadata);
    Q_EMIT self->changed();
    self->resolveImage(true);
}

QCoro::Task<> MessageLinkPreviewCard::downloadImage(QPointer<MessageLinkPreviewCard> self, QString address) {
    const std::optional<QString> path = co_await LinkPreviewOgImageCache::instance().getOrDownload(address);
    if (!self) co_return;
    self->imageLoading_ = false;
    self->localImagePath_ = path;
    Q_EMIT self->changed();
}

}  // namespace velm::app
