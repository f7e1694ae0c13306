#include "velm_rodavuz/widgets/stroke_layer_item.h"

#include "velm_rodavuz/screens/chat/image_editor_strokes.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtQml/qqml.h>

namespace velm::app {

namespace {
void registerStrokeLayer() { qmlRegisterType<StrokeLayerItem>("velm.widgets", 1, 0, "StrokeLayer"); }

// The stroke on screen: red at 90 %, round ends and joins.
const QColor kScreenColor(255, 82, 82, 230);

void drawStroke(QPainter& painter, const StrokeLayerState::Stroke& stroke) {
    if (stroke.size() < 2) return;
    QPainterPath path(stroke.first());
    for (qsizetype i = 1; i < stroke.size(); ++i) path.lineTo(stroke[i]);
    painter.drawPath(path);
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerStrokeLayer)

StrokeLayerItem::StrokeLayerItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAcceptedMouseButtons(Qt::NoButton);
}

QObject* StrokeLayerItem::strokesObject() const { return layer_.data(); }

void StrokeLayerItem::setStrokesObject(QObject* strokes) {
    auto* state = qobject_cast<StrokeLayerState*>(strokes);
    if (state == layer_) return;
    disconnect(repaint_);
    layer_ = state;
    if (state) repaint_ = connect(state, &StrokeLayerState::strokesChanged, this, [this]() { update(); });
    update();
    Q_EMIT strokesChanged();
}

void StrokeLayerItem::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (!active && layer_ && layer_->drawing()) layer_->dragEnd();
    setAcceptedMouseButtons(active ? Qt::LeftButton : Qt::NoButton);
    update();
    Q_EMIT activeChanged();
}

void StrokeLayerItem::paint(QPainter* painter) {
    // Outside draw mode the strokes are not shown.
    if (!active_ || !layer_) return;
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(kScreenColor, 4.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const auto& stroke : layer_->strokes()) drawStroke(*painter, stroke);
}

void StrokeLayerItem::mousePressEvent(QMouseEvent* event) {
    if (!active_ || !layer_) return event->ignore();
    layer_->dragStart(event->position());
    event->accept();
}

void StrokeLayerItem::mouseMoveEvent(QMouseEvent* event) {
    if (!active_ || !layer_) return event->ignore();
    layer_->dragUpdate(event->position());
}

void StrokeLayerItem::mouseReleaseEvent(QMouseEvent* event) {
    if (layer_ && layer_->drawing()) layer_->dragEnd();
    event->accept();
}

void StrokeLayerItem::mouseUngrabEvent() {
    if (layer_ && layer_->drawing()) layer_->dragEnd();
}

}  // namespace velm::app
