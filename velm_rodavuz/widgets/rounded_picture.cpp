#include "velm_rodavuz/widgets/rounded_picture.h"

#include "core/thread_poster.h"
#include "velm_rodavuz/widgets/rounded_box.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQuickWindow>
#include <QThreadPool>
#include <QtQml/qqml.h>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {

void registerRoundedPicture() { qmlRegisterType<RoundedPicture>("velm.widgets", 1, 0, "RoundedPicture"); }

// Pictures decode on threads of their own: a screen of them must not queue the reads and
// writes that other work hands to the global pool.
QThreadPool& picturePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool(QCoreApplication::instance());
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(registerRoundedPicture)

RoundedPicture::RoundedPicture(QQuickItem* parent) : QQuickPaintedItem(parent) {}

RoundedPicture::~RoundedPicture() = default;

void RoundedPicture::setSource(const QUrl& source) {
    if (source == source_) return;
    source_ = source;
    // A job for the old file may still answer: the generation drops it.
    ++generation_;
    composed_ = QImage();
    setStatus(source_.isEmpty() ? Status::Empty : Status::Loading);
    update();
    Q_EMIT sourceChanged();
    schedule();
}

void RoundedPicture::setDecodeSize(int size) {
    if (size == decodeSize_) return;
    decodeSize_ = size;
    Q_EMIT lookChanged();
    schedule();
}

void RoundedPicture::setCover(bool cover) {
    if (cover == cover_) return;
    cover_ = cover;
    Q_EMIT lookChanged();
    schedule();
}

void RoundedPicture::setBacking(const QColor& color) {
    if (color == backing_) return;
    backing_ = color;
    Q_EMIT lookChanged();
    update();
    schedule();
}

void RoundedPicture::setRadiusTop(qreal r) {
    if (qFuzzyCompare(r + 1, radiusTop_ + 1)) return;
    radiusTop_ = r;
    Q_EMIT lookChanged();
    update();
    schedule();
}

void RoundedPicture::setRadiusBottom(qreal r) {
    if (qFuzzyCompare(r + 1, radiusBottom_ + 1)) return;
    radiusBottom_ = r;
    Q_EMIT lookChanged();
    update();
    schedule();
}

void RoundedPicture::setStatus(Status status) {
    if (status == status_) return;
    status_ = status;
    Q_EMIT statusChanged();
}

void RoundedPicture::componentComplete() {
    QQuickPaintedItem::componentComplete();
    schedule();
}

void RoundedPicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() == oldGeometry.size()) return;
    update();
    schedule();
}

void RoundedPicture::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) schedule();
}

RoundedPicture::Look RoundedPicture::wantedLook() const {
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    Look look;
    look.pixels = QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
    look.cover = cover_;
    look.backing = backing_;
    look.radiusTop = radiusTop_ * dpr;
    look.radiusBottom = radiusBottom_ * dpr;
    return look;
}

// Several inputs change in one turn as a row is made or rebound: one job for all of them.
void RoundedPicture::schedule() {
    if (!isComponentComplete() || scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            scheduled_ = false;
            start();
        },
        Qt::QueuedConnection);
}

void RoundedPicture::start() {
    if (source_.isEmpty()) return;
    const Look look = wantedLook();
    if (look.pixels.isEmpty()) return;
    if (status_ == Status::Ready && look == composedLook_) return;
    if (status_ == Status::Failed) return;
    const quint64 job = ++generation_;
    QPointer<RoundedPicture> self(this);
    const core::ThreadPoster back = core::ThreadPoster::current();
    picturePool().start([self, back, job, look, source = source_, decodeSize = decodeSize_] {
        const QImage picture = decode(source, decodeSize);
        QImage composed = picture.isNull() ? QImage() : compose(picture, look);
        back.post([self, job, look, composed = std::move(composed)] {
            if (!self || job != self->generation_) return;
            self->composed_ = composed;
            self->composedLook_ = look;
            self->setStatus(composed.isNull() ? Status::Failed : Status::Ready);
            self->update();
        });
    });
}

QImage RoundedPicture::decode(const QUrl& source, int decodeSize) {
    QString path;
    if (source.isLocalFile()) path = source.toLocalFile();
    else if (source.scheme() == QLatin1String("qrc")) path = QLatin1Char(':') + source.path();
    else return {};
    QImageReader reader(path);
    const QSize size = reader.size();
    if (decodeSize > 0 && size.isValid() && (size.width() > decodeSize || size.height() > decodeSize))
        reader.setScaledSize(size.scaled(decodeSize, decodeSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return reader.read();
}

QImage RoundedPicture::compose(const QImage& picture, const Look& look) {
    const qreal w = look.pixels.width(), h = look.pixels.height();
    QImage content(look.pixels, QImage::Format_ARGB32_Premultiplied);
    content.fill(look.backing);
    if (!picture.isNull() && picture.width() > 0 && picture.height() > 0) {
        QPainter p(&content);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const qreal iw = picture.width(), ih = picture.height();
        const qreal scale = look.cover ? std::max(w / iw, h / ih) : std::min(w / iw, h / ih);
        const qreal dw = iw * scale, dh = ih * scale;
        p.drawImage(QRectF((w - dw) / 2, (h - dh) / 2, dw, dh), picture);
    }
    // The corners are cut with soft edges: a clip path would leave them jagged.
    QImage out(look.pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal radii[4] = {look.radiusTop, look.radiusTop, look.radiusBottom, look.radiusBottom};
    p.fillPath(RoundedBox::outline(QRectF(0, 0, w, h), radii), Qt::white);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.drawImage(0, 0, content);
    return out;
}

void RoundedPicture::paint(QPainter* painter) {
    if (!composed_.isNull()) {
        // Until the new size's picture is made, the last one stretches to the box.
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(boundingRect(), composed_);
        return;
    }
    if (backing_.alpha() == 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal radii[4] = {radiusTop_, radiusTop_, radiusBottom_, radiusBottom_};
    painter->fillPath(RoundedBox::outline(boundingRect(), radii), backing_);
}

}  // namespace velm::app
