#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velm::test {

// Whether the window's picture shows `expected` at `local` of `item` (each channel within
// `tolerance`, after blending over what lies below).
inline ::testing::AssertionResult drawnInColour(const QImage& image, const QQuickItem* item, QPointF local,
                                                const QColor& expected, int tolerance = 3) {
    if (!item) return ::testing::AssertionFailure() << "no item";
    const QPointF scene = item->mapToScene(local) * image.devicePixelRatio();
    const QPoint at = scene.toPoint();
    if (!image.rect().contains(at)) return ::testing::AssertionFailure() << "outside the picture";
    const QColor drawn = image.pixelColor(at);
    const bool near = std::abs(drawn.red() - expected.red()) <= tolerance &&
                      std::abs(drawn.green() - expected.green()) <= tolerance &&
                      std::abs(drawn.blue() - expected.blue()) <= tolerance;
    if (near) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << item->objectName().toStdString() << " at " << at.x() << "," << at.y()
                                         << " is " << drawn.name().toStdString() << ", not "
                                         << expected.name().toStdString();
}

}  // namespace velm::test
