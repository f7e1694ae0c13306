/*
 * Turns the JSON of a GIF message into a display size and local picture files. The constructor
 * parses the content and fixes the size, then either takes the cached file at once or starts
 * downloads that finish later. Each finished download stores its result and emits changed(), on
 * which bound views read the properties again. The models share one picture cache.
 */
#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"

#include "core/async.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>

namespace velm::app {

GifContent parseGifContent(const std::optional<QString>& content) {
    GifContent out;
    const QJsonDocument doc = QJsonDocument::fromJson(content.value_or(QString()).toUtf8());
    if (!doc.isObject()) return out;
    const QJsonObject o = doc.object();
    // Answers true for an absent or null member, so the && chain below goes on, and false only for
    // a wrong kind. {"url":"u","preview":5,"w":10} keeps url but leaves preview and w absent.
    auto text = [&](const char* key, std::optional<QString>& into) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return true;
        if (!v.isString()) return false;
        into = v.toString();
        return true;
    };
    auto number = [&](const char* key, std::optional<double>& into) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return true;
        if (!v.isDouble()) return false;
        into = v.toDouble();
        return true;
    };
    (void)(text("url", out.url) && text("preview", out.preview) && number("w", out.w) && number("h", out.h));
    return out;
}

QSizeF gifDisplaySize(qreal screenWidth, const GifContent& content) {
    // A 360 wide screen gives 234; with w 480 and h 270 the height is then about 131.6.
    const qreal width = std::clamp(screenWidth * 0.65, 160.0, 280.0);
    const double w = content.w.value_or(0);
    const double h = content.h.value_or(0);
    const double aspect = w > 0 && h > 0 ? w / h : 1.0;
    return {width, width / aspect};
}

OutsidePictureCache& gifPictureCache() {
    static OutsidePictureCache cache(OutsidePictureLimits{QStringLiteral("gif_pictures"), 200, 8 * 1024 * 1024, 18000,
                                                          QStringLiteral("GifPictureCache")});
    return cache;
}

// size_ is computed from content_, so content_ must stay declared before it in the class.
GifBubbleModel::GifBubbleModel(const std::optional<QString>& content, qreal screenWidth, QObject* parent)
    : QObject(parent), content_(parseGifContent(content)), size_(gifDisplaySize(screenWidth, content_)) {
    if (!content_.url) return;
    // A cached picture needs neither a signal nor the preview, as source_ is set before
    // construction ends.
    if (std::optional<QString> path = gifPictureCache().pathIfExistsSync(*content_.url)) {
        source_ = QUrl::fromLocalFile(*path).toString();
        return;
    }
    core::start(load(this, *content_.url, false), QStringLiteral("gif picture"));
    if (loadsPreview()) core::start(load(this, *content_.preview, true), QStringLiteral("gif preview"));
}

bool GifBubbleModel::loadsPreview() const {
    return content_.preview && !content_.preview->isEmpty() && content_.preview != content_.url;
}

QCoro::Task<> GifBubbleModel::load(QPointer<GifBubbleModel> self, QString address, bool preview) {
    // The model can be destroyed during this wait, so self is tested before a member is touched.
    const std::optional<QString> path = co_await gifPictureCache().getOrDownload(address);
    if (!self) co_return;
    // A preview that cannot be fetched is ignored; only the picture itself sets failed_.
    if (preview) {
        if (path) self->previewSource_ = QUrl::fromLocalFile(*path).toString();
    } else if (path) {
        self->source_ = QUrl::fromLocalFile(*path).toString();
    } else {
        self->failed_ = true;
    }
    Q_EMIT self->changed();
}

}  // namespace velm::app
