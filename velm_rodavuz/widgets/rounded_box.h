#pragma once

#include <QColor>
#include <QQuickPaintedItem>

class QPainterPath;

namespace velm::app {

// A box with four corner radii of its own and an optional outline drawn inside its edge,
// painted in C++: a list that makes many at once pays for a path fill each, where a
// canvas ran a script and a context of its own for every one.
// QML: "import velm.widgets 1.0", RoundedBox.
class RoundedBox : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY shapeChanged)
    Q_PROPERTY(QColor strokeColor READ strokeColor WRITE setStrokeColor NOTIFY shapeChanged)
    Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY shapeChanged)
    Q_PROPERTY(qreal radiusTopLeft READ radiusTopLeft WRITE setRadiusTopLeft NOTIFY shapeChanged)
    Q_PROPERTY(qreal radiusTopRight READ radiusTopRight WRITE setRadiusTopRight NOTIFY shapeChanged)
    Q_PROPERTY(qreal radiusBottomLeft READ radiusBottomLeft WRITE setRadiusBottomLeft NOTIFY shapeChanged)
    Q_PROPERTY(qreal radiusBottomRight READ radiusBottomRight WRITE setRadiusBottomRight NOTIFY shapeChanged)

public:
    explicit RoundedBox(QQuickItem* parent = nullptr);

    QColor fillColor() const { return fill_; }
    void setFillColor(const QColor& color);
    QColor strokeColor() const { return stroke_; }
    void setStrokeColor(const QColor& color);
    qreal strokeWidth() const { return strokeWidth_; }
    void setStrokeWidth(qreal width);
    qreal radiusTopLeft() const { return radii_[0]; }
    void setRadiusTopLeft(qreal r) { setRadius(0, r); }
    qreal radiusTopRight() const { return radii_[1]; }
    void setRadiusTopRight(qreal r) { setRadius(1, r); }
    qreal radiusBottomRight() const { return radii_[2]; }
    void setRadiusBottomRight(qreal r) { setRadius(2, r); }
    qreal radiusBottomLeft() const { return radii_[3]; }
    void setRadiusBottomLeft(qreal r) { setRadius(3, r); }

    // The outline of a box at `box` with the radii, top left first and clockwise, each
    // cut to half the shorter side.
    static QPainterPath outline(const QRectF& box, const qreal radii[4]);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void shapeChanged();

private:
    void setRadius(int corner, qreal r);
    void changed();

    QColor fill_ = Qt::transparent;
    QColor stroke_ = Qt::transparent;
    qreal strokeWidth_ = 0;
    // Top left, top right, bottom right, bottom left: the order the outline walks them.
    qreal radii_[4] = {0, 0, 0, 0};
};

}  // namespace velm::app
