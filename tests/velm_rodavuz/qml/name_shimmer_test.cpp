/*
 * Builds the shimmer bar from inline QML with different properties and compares its geometry with
 * worked-out numbers, without showing a window. The first part of the test checks height and
 * corner radius for several font sizes; the second sets the sweep's phase by hand, reads the
 * band's position, and then inspects the animation object. It relies on the order of the bar's
 * child items: the rounded base comes first, the moving band second.
 */
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The URL places the text in the chat folder, so "../components" resolves to its sibling. EXPECT
// is used because ASSERT cannot leave a function that returns a value; callers assert the pointer
// themselves.
std::unique_ptr<QQuickItem> shimmer(QQmlEngine& engine, const QString& properties) {
    QQmlComponent component(&engine);
    component.setData(("import QtQuick\nimport \"../components\"\nUserNameShimmerBar { " + properties + " }").toUtf8(),
                      QUrl(QStringLiteral("qrc:/velm/qml/chat/ShimmerProbe.qml")));
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    return item;
}

}  // namespace

// The bar stands for a name of its text's size (0.92 of the font, within 11 to 18) unless
// given a height, its corners half of it within 4 to 8, and its band sweeps left to right.
TEST(NameShimmer, TakesItsTextsSizeAndSweepsItsBand) {
    QQmlEngine engine;
    struct Case {
        QString properties;
        qreal height;
        qreal radius;
    };
    // 16 × 0.92 is 14.72, halved 7.36. 30 gives 27.6, cut to 18, whose half 9 is cut to 8. 8 gives
    // 7.36, raised to 11. A given height of 6 skips the height limits, but its half, 3, is still
    // raised to 4.
    const Case cases[] = {
        {"fontSize: 16", 14.72, 7.36},
        {"fontSize: 30", 18, 8},
        {"fontSize: 8", 11, 5.5},
        {"fontSize: 16; placeholderHeight: 6", 6, 4},
    };
    for (const Case& c : cases) {
        auto bar = shimmer(engine, c.properties + "; width: 100; height: implicitHeight");
        ASSERT_TRUE(bar);
        EXPECT_NEAR(bar->height(), c.height, 0.01) << c.properties.toStdString();
        const QList<QQuickItem*> parts = bar->childItems();
        ASSERT_EQ(parts.size(), 2);
        EXPECT_NEAR(parts[0]->property("radius").toReal(), c.radius, 0.01) << c.properties.toStdString();
    }
    auto bar = shimmer(engine, "width: 200");
    ASSERT_TRUE(bar);
    QQuickItem* band = bar->childItems().at(1);
    // No events are processed between setting the phase and reading x, so the animation cannot
    // overwrite the value. At phase 0 the band starts at -15 on a bar 200 wide.
    bar->setProperty("phase", 0.0);
    const qreal start = band->x();
    bar->setProperty("phase", 0.5);
    const qreal middle = band->x();
    EXPECT_NEAR(start, -0.075 * 200, 0.01);
    EXPECT_GT(middle, start);
    EXPECT_NEAR(band->width(), 0.275 * 200, 0.01);
    // One sweep every 1500 ms, over and over.
    QObject* sweep = nullptr;
    for (QObject* child : bar->findChildren<QObject*>())
        if (child->property("duration").isValid() && child->property("loops").isValid()) sweep = child;
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->property("duration").toInt(), 1500);
    // QML reports an endless animation as -1 loops.
    EXPECT_EQ(sweep->property("loops").toInt(), -1);
}
