#pragma once

#include <QPointer>
#include <QQuickPaintedItem>

namespace velm::platform {
class LiveCamera;
}

namespace velm::app {

// The live picture of a camera, fitted into the item on black.
// QML: "import velm.widgets 1.0", CameraPicture { camera: ... }.
class CameraPictureItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QObject* camera READ camera WRITE setCamera NOTIFY cameraChanged)

public:
    explicit CameraPictureItem(QQuickItem* parent = nullptr);
    QObject* camera() const;
    void setCamera(QObject* camera);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void cameraChanged();

private:
    QPointer<platform::LiveCamera> camera_;
    QMetaObject::Connection frames_;
};

}  // namespace velm::app
