#include "velm_rodavuz/widgets/rounded_box.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QtQml/qqml.h>

#include <algorithm>

namespace velm::app {

namespace {
void registerRoundedBox() { qmlRegisterType<RoundedBox>("velm.widgets", 1, 0, "RoundedBox"); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerRoundedBox)

RoundedBox::RoundedBox(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void RoundedBox::setFillColor(const QColor& color) {
    if (color == fill_) return;
    fill_ = color;
    changed();
}

void RoundedBox::setStrokeColor(const QColor& color) {
    if (color == stroke_) return;
    stroke_ = color;
    changed();
}

void RoundedBox::setStrokeWidth(qreal width) {
    width = std::max<qreal>(0, width);
    if (qFuzzyCompare(width + 1, strokeWidth_ + 1)) return;
    strokeWidth_ = width;
    changed();
}

void RoundedBox::setRadius(int corner, qreal r) {
    if (qFuzzyCompare(r + 1, radii_[corner] + 1)) return;
    radii_[corner] = r;
    changed();
}

void RoundedBox::changed() {
    update();
    Q_EMIT shapeChanged();
}

QPainterPath RoundedBox::outline(const QRectF& box, const qreal radii[4]) {
    const qreal limit = std::min(box.width(), box.height()) / 2;
    const auto cut = [limit](qreal r) { return std::clamp(r, 0.0, std::max<qreal>(0, limit)); };
    const qreal tl = cut(radii[0]), tr = cut(radii[1]), br = cut(radii[2]), bl = cut(radii[3]);
    const qreal l = box.left(), t = box.top(), r = box.right(), b = box.bottom();
    QPainterPath path;
    path.moveTo(l + tl, t);
    path.lineTo(r - tr, t);
    path.arcTo(QRectF(r - 2 * tr, t, 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r, b - br);
    path.arcTo(QRectF(r - 2 * br, b - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(l + bl, b);
    path.arcTo(QRectF(l, b - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(l, t + tl);
    path.arcTo(QRectF(l, t, 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

void RoundedBox::paint(QPainter* painter) {
    // The outline's middle runs half its width inside the edge, so all of it is drawn.
    const qreal inset = strokeWidth_ / 2;
    const QRectF box = boundingRect().adjusted(inset, inset, -inset, -inset);
    if (box.width() <= 0 || box.height() <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = outline(box, radii_);
    if (fill_.alpha() > 0) painter->fillPath(path, fill_);
    if (strokeWidth_ > 0 && stroke_.alpha() > 0) painter->strokePath(path, QPen(stroke_, strokeWidth_));
}

}  // namespace velm::app
