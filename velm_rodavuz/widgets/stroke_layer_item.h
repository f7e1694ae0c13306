#pragma once

#include <QPointer>
#include <QQuickPaintedItem>

namespace velm::app {

class StrokeLayerState;

// Draws the image editor's strokes over the display box and, while active, turns the
// mouse into strokes: every press lands on it. Inactive, it draws nothing and lets every
// click through to what lies below (the text labels).
// QML: "import velm.widgets 1.0", StrokeLayer { strokes: …; active: … }.
class StrokeLayerItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QObject* strokes READ strokesObject WRITE setStrokesObject NOTIFY strokesChanged)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

public:
    explicit StrokeLayerItem(QQuickItem* parent = nullptr);

    QObject* strokesObject() const;
    void setStrokesObject(QObject* strokes);
    bool active() const { return active_; }
    void setActive(bool active);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void strokesChanged();
    void activeChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;

private:
    QPointer<StrokeLayerState> layer_;
    QMetaObject::Connection repaint_;
    bool active_ = false;
};

}  // namespace velm::app
