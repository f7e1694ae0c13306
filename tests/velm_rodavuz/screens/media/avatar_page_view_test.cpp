// The full-screen avatar drawn: the picture flies from the small avatar it was opened from
// into its square, and back there before the page closes.
#include "tests/support/stepped_animations.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"

#include <QCoreApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace avatar_page_view_test {

// Depth-first: a child is compared before its own subtree is entered, and the root itself is not
// compared. It gives nullptr when nothing matches, so callers assert the result before using it.
QQuickItem* named(QQuickItem* root, const QString& name) {
    for (QQuickItem* item : root->childItems()) {
        if (item->objectName() == name) return item;
        if (QQuickItem* found = named(item, name)) return found;
    }
    return nullptr;
}

// Allows two pixels of slack on position and size; the trace puts the moment into a failure's
// message, since the same origin is checked both at opening and after the flight back.
void expectNear(const QRectF& shown, const QRectF& wanted, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_NEAR(shown.x(), wanted.x(), 2);
    EXPECT_NEAR(shown.y(), wanted.y(), 2);
    EXPECT_NEAR(shown.width(), wanted.width(), 2);
    EXPECT_NEAR(shown.height(), wanted.height(), 2);
}

TEST(AvatarPageView, ThePictureFliesFromTheSmallAvatarIntoItsSquareAndBack) {
    test::SteppedAnimations animations;
    test::TempDir dirs;
    const QString file = dirs.file("group.png");
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(file));
    AvatarFullScreenPage model(file, QStringLiteral("Club"), QStringLiteral("group_info_avatar_g-1"));
    // Centred across the 420 wide page: (420 - 96) / 2 = 162. The model is told of it before
    // start().
    const QRectF origin(162, 80, 96, 96);
    model.setHeroFrom(origin);
    model.start();
    QQmlEngine engine;
    QQuickWindow window;
    // The view is declared last and so destroyed first, before the window, the engine and the
    // model its page property points to. In the frame, pages offers just pop(), which counts
    // closings in pops.
    std::unique_ptr<QObject> view = test::showThemedScreen(
        engine, window,
        "import QtQuick\n"
        "Item {\n"
        "    id: frame\n"
        "    required property QtObject page\n"
        "    property int pops: 0\n"
        "    QtObject { id: pages; function pop() { frame.pops++ } }\n"
        "    AvatarFullScreenPage { anchors.fill: parent; model: frame.page; pages: pages }\n"
        "}\n",
        {{"page", QVariant::fromValue<QObject*>(&model)}}, QSize(420, 640));
    ASSERT_TRUE(view);
    QCoreApplication::processEvents();
    QQuickItem* square = named(window.contentItem(), QStringLiteral("avatarFrame"));
    ASSERT_TRUE(square);
    // Measured anew at each call and mapped to the scene, so movement or scaling by the item's
    // parents counts too.
    const auto shown = [square]() { return square->mapRectToScene(QRectF(0, 0, square->width(), square->height())); };
    expectNear(shown(), origin, "as the page opens, over the small avatar");

    animations.advance(150);
    test::saveScreenshot(window, QStringLiteral("avatar-page-flying"), false);
    // 150 + 250 = 400 ms in all, by which time the flight in has ended.
    animations.advance(250);
    const QRectF fitted = shown();
    EXPECT_NEAR(fitted.width(), 420, 1) << "in its square, as wide as the page";
    EXPECT_NEAR(fitted.height(), 420, 1);
    EXPECT_NEAR(fitted.x(), 0, 1);

    QQuickItem* page = named(window.contentItem(), QStringLiteral("avatarPage"));
    ASSERT_TRUE(page);
    QMetaObject::invokeMethod(page, "leave");
    EXPECT_EQ(view->property("pops").toInt(), 0) << "not closed at once";
    // 100 ms is partway through the flight back; the 300 ms below complete it, and pop() must then
    // have run exactly once.
    animations.advance(100);
    EXPECT_EQ(view->property("pops").toInt(), 0) << "the page waits for the flight back";
    animations.advance(300);
    expectNear(shown(), origin, "back over the small avatar");
    EXPECT_EQ(view->property("pops").toInt(), 1);
}

}  // namespace avatar_page_view_test
