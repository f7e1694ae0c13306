#include "velm_rodavuz/widgets/camera_picture_item.h"

#include "platform/live_camera.h"

#include <QCoreApplication>
#include <QPainter>
#include <QtQml>

namespace velm::app {

namespace {
void registerCameraPicture() { qmlRegisterType<CameraPictureItem>("velm.widgets", 1, 0, "CameraPicture"); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerCameraPicture)

CameraPictureItem::CameraPictureItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

QObject* CameraPictureItem::camera() const { return camera_.data(); }

void CameraPictureItem::setCamera(QObject* camera) {
    auto* live = qobject_cast<platform::LiveCamera*>(camera);
    if (live == camera_) return;
    disconnect(frames_);
    camera_ = live;
    if (live) frames_ = connect(live, &platform::LiveCamera::frameChanged, this, [this]() { update(); });
    Q_EMIT cameraChanged();
    update();
}

void CameraPictureItem::paint(QPainter* painter) {
    painter->fillRect(boundingRect(), Qt::black);
    if (!camera_) return;
    const QImage frame = camera_->lastFrame();
    if (frame.isNull()) return;
    const QSizeF fitted = QSizeF(frame.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter->drawImage(target, frame);
}

}  // namespace velm::app
