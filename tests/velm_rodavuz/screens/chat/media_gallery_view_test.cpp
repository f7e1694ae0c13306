// The gallery drawn: the wheel zooms the picture under the cursor and then a drag pans it
// instead of paging, double clicks zoom in and out, "Edit" puts the edited copy on the page,
// and a video page plays at once, pauses from its centre and pages back with a drag.
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/fake_gallery_player.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"
#include "velm_rodavuz/screens/media/media_viewer.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>

using namespace velm;
using namespace velm::app;

namespace media_gallery_view_test {

class MediaGalleryViewTest : public ::testing::Test {
protected:
    MediaGalleryViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
    }
    ~MediaGalleryViewTest() override { qtWarnings.restore(); }

    MediaItem picture(const QString& name, QColor color, bool isVideo = false) {
        MediaItem item;
        item.messageId = QStringLiteral("m-") + name;
        item.path = dirs.file(name);
        item.isVideo = isVideo;
        if (isVideo) {
            QFile f(item.path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("x");
        } else {
            QImage image(800, 600, QImage::Format_RGB32);
            image.fill(color);
            EXPECT_TRUE(image.save(item.path));
        }
        return item;
    }
    static void draw(QQuickWindow& window, int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
    }
    static QQuickItem* withObjectName(QQuickItem* root, const QString& name) {
        for (QQuickItem* item : root->childItems()) {
            if (item->objectName() == name && item->isVisible()) return item;
            if (QQuickItem* found = withObjectName(item, name)) return found;
        }
        return nullptr;
    }
    // The text of a visible label, anywhere under root.
    static bool showsText(QQuickItem* root, const QString& text) {
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            if (item->property("text").toString() == text) return true;
            if (showsText(item, text)) return true;
        }
        return false;
    }
    void wheel(QQuickWindow& window, QPoint at, int delta) {
        QWheelEvent e(at, window.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(&window, &e);
        draw(window, 1);
    }
    void drag(QQuickWindow& window, QPoint from, QPoint by) {
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, from);
        for (int i = 1; i <= 10; ++i) QTest::mouseMove(&window, from + by * i / 10);
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, from + by);
        draw(window, 2);
    }
    void settle(QQuickWindow& window) {
        clock.clock.advance(MediaGalleryZoom::kAnimationMs + MediaGalleryZoom::kFrameMs);
        draw(window, 2);
    }

    test::FakeClockScope clock;
    test::TempDir dirs;
    test::QtWarningCapture qtWarnings;
    test::FakeGalleryPlayer player;
};

TEST_F(MediaGalleryViewTest, ThePictureZoomsPansAndIsEditedInItsPageAndAVideoPlaysInItsOwn) {
    const MediaItem red = picture("red.png", Qt::red);
    const MediaItem blue = picture("blue.png", Qt::blue);
    const MediaItem clip = picture("clip.mp4", Qt::black, true);
    const MediaItem edited = picture("red-edited.png", Qt::green);
    QStringList editorAsked;
    MediaGalleryServices services;
    services.video = player.seam();
    services.edit = [&](QString path) -> QCoro::Task<std::optional<QString>> {
        editorAsked << QFileInfo(path).fileName();
        co_return edited.path;
    };
    MediaGallery gallery(std::move(services));
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> view = test::showThemedScreen(
        engine, window,
        "import QtQuick\n"
        "Item {\n"
        "    id: frame\n"
        "    required property QtObject gallery\n"
        "    MediaGalleryView { anchors.fill: parent; gallery: frame.gallery }\n"
        "}\n",
        {{"gallery", QVariant::fromValue<QObject*>(&gallery)}}, QSize(800, 600));
    ASSERT_TRUE(view);
    gallery.showItems({red, blue, clip}, 0, {});
    draw(window, 4);
    QQuickItem* root = window.contentItem();
    QQuickItem* pager = withObjectName(root, "mediaGalleryPager");
    ASSERT_TRUE(pager);
    EXPECT_TRUE(pager->property("interactive").toBool());
    EXPECT_TRUE(showsText(root, "1 of 3"));

    // One notch of the wheel over a point keeps that point under the cursor.
    const QPoint at(200, 150);
    wheel(window, at, 120);
    MediaGalleryZoom& zoom = gallery.zoom();
    ASSERT_TRUE(zoom.zoomed());
    EXPECT_NEAR(zoom.scale() * at.x() + zoom.x(), at.x(), 0.5);
    EXPECT_FALSE(pager->property("interactive").toBool()) << "a zoomed picture holds the pages still";
    // A drag now moves the picture, not the pages.
    const double xBefore = zoom.x();
    drag(window, QPoint(500, 300), QPoint(-300, 0));
    EXPECT_EQ(gallery.index(), 0);
    EXPECT_NEAR(zoom.x(), xBefore - 300, 30);

    // A double click returns to the fitted view; another zooms to 2.5x where it lands.
    QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, at);
    settle(window);
    EXPECT_DOUBLE_EQ(zoom.scale(), 1.0);
    EXPECT_TRUE(pager->property("interactive").toBool());
    QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, at);
    settle(window);
    EXPECT_DOUBLE_EQ(zoom.scale(), 2.5);
    EXPECT_DOUBLE_EQ(zoom.scale() * at.x() + zoom.x(), at.x());
    QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, at);
    settle(window);
    // The double clicks' single taps toggled the bars; they show again.
    if (!gallery.barsVisible()) gallery.toggleBars();
    draw(window, 2);

    // "Edit" opens the editor on the picture; its copy takes the page.
    QQuickItem* edit = withObjectName(root, "mediaGalleryEdit");
    ASSERT_TRUE(edit);
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, edit->mapToScene(QPointF(edit->width() / 2, edit->height() / 2)).toPoint());
    draw(window, 3);
    EXPECT_EQ(editorAsked, QStringList{"red.png"});
    QQuickItem* page = withObjectName(root, "galleryPage_m-red.png");
    ASSERT_TRUE(page);
    QQuickItem* shown = withObjectName(page, "galleryPicture");
    ASSERT_TRUE(shown);
    EXPECT_TRUE(test::waitUntil([&] { draw(window, 1); return shown->property("source").toUrl() == QUrl::fromLocalFile(edited.path); }, 3000));

    // On to the video: it opens at once, in its page; its page has no Edit.
    for (int i = 0; i < 2; ++i) {
        QQuickItem* next = withObjectName(root, "mediaGalleryNext");
        ASSERT_TRUE(next);
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, next->mapToScene(QPointF(next->width() / 2, next->height() / 2)).toPoint());
        draw(window, 2);
    }
    ASSERT_EQ(gallery.index(), 2);
    // The pager's move to the page ends before the page is touched.
    ASSERT_TRUE(test::waitUntil([&] { draw(window, 1); return pager->property("contentX").toDouble() == 1600; }, 3000));
    EXPECT_EQ(player.take(), QStringList{"open clip.mp4"});
    EXPECT_TRUE(showsText(root, "Loading video..."));
    EXPECT_FALSE(withObjectName(root, "mediaGalleryEdit"));
    EXPECT_FALSE(pager->property("interactive").toBool()) << "a video page pages by its own drag";
    clock.clock.advance(test::FakeGalleryPlayer::kOpenMs);
    draw(window, 2);
    EXPECT_EQ(player.take(), QStringList{"play"});
    EXPECT_FALSE(showsText(root, "Loading video..."));
    ASSERT_TRUE(withObjectName(root, "playPause")) << "the controls show once it plays";

    // A click at the picture's centre (above the bottom bar) pauses it; the bars stay.
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, QPoint(400, (600 - 80) / 2));
    draw(window, 2);
    EXPECT_EQ(player.take(), QStringList{"toggle"});
    EXPECT_TRUE(player.paused);
    EXPECT_TRUE(gallery.barsVisible());
    // A drag of more than a quarter of the page to the right goes back to the picture.
    drag(window, QPoint(200, 100), QPoint(300, 0));
    EXPECT_EQ(gallery.index(), 1);
    EXPECT_EQ(player.take(), QStringList{"stop"});
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Opened from the split view's conversation pane, the gallery covers the page, as wide as
// the window;
// the pictures on either side are decoded before they are paged to; and a view made again
// while its gallery is open (the conversation shown again) draws the gallery's page.
TEST_F(MediaGalleryViewTest, TheGalleryCoversTheWindowAndDecodesTheNeighbouringPictures) {
    const MediaItem red = picture("red.png", Qt::red);
    const MediaItem blue = picture("blue.png", Qt::blue);
    const MediaItem green = picture("green.png", Qt::green);
    const MediaItem far = picture("far.png", Qt::yellow);
    MediaGalleryServices services;
    services.video = player.seam();
    MediaGallery gallery(std::move(services));
    gallery.showItems({red, blue, green, far}, 1, {});
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> view = test::showThemedScreen(
        engine, window,
        "import QtQuick\n"
        "Item {\n"
        "    id: frame\n"
        "    readonly property bool pageRoot: true\n"
        "    required property QtObject gallery\n"
        "    Item {\n"
        "        x: 300; width: 500; height: parent.height\n"
        "        MediaGalleryView { anchors.fill: parent; gallery: frame.gallery; coverPage: true }\n"
        "    }\n"
        "}\n",
        {{"gallery", QVariant::fromValue<QObject*>(&gallery)}}, QSize(800, 600));
    ASSERT_TRUE(view);
    draw(window, 4);
    QQuickItem* root = window.contentItem();
    for (const char* name : {"mediaGalleryTopBar", "mediaGalleryBottomBar", "mediaGalleryPager"}) {
        SCOPED_TRACE(name);
        QQuickItem* bar = withObjectName(root, QString::fromLatin1(name));
        ASSERT_TRUE(bar);
        const QRectF onWindow = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        EXPECT_EQ(onWindow.left(), 0);
        EXPECT_EQ(onWindow.width(), 800);
    }
    EXPECT_TRUE(showsText(root, "2 of 4")) << "the page the gallery was on when the view was made";

    const auto pictureOf = [&](const MediaItem& item) -> QQuickItem* {
        QQuickItem* page = withObjectName(root, "galleryPage_" + item.messageId);
        return page ? withObjectName(page, "galleryPicture") : nullptr;
    };
    for (const MediaItem* neighbour : {&red, &green}) {
        SCOPED_TRACE(neighbour->messageId.toStdString());
        ASSERT_TRUE(test::waitUntil([&] {
            draw(window, 1);
            QQuickItem* shown = pictureOf(*neighbour);
            return shown && shown->property("status").toInt() == 1;  // Image.Ready
        }, 3000));
        EXPECT_EQ(pictureOf(*neighbour)->property("sourceSize").toSize(), QSize(800, 600)) << "decoded to the window";
    }
    EXPECT_FALSE(pictureOf(far)) << "only the two neighbours";
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}
// The full-screen image view's bar, left to right: Edit, Share, Forward (when the opener
// forwards), Save.
TEST_F(MediaGalleryViewTest, TheFullImageViewsActionsReadEditShareForwardSave) {
    const MediaItem red = picture("red.png", Qt::red);
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> view = test::showThemedScreen(
        engine, window, "import QtQuick\nItem { MediaViewerHost { anchors.fill: parent } }\n", {}, QSize(800, 600));
    ASSERT_TRUE(view);
    for (const bool forwards : {true, false}) {
        SCOPED_TRACE(forwards ? "with forward" : "without");
        MediaViewer::ForwardImage forward;
        if (forwards) forward = [](const QString&) {};
        MediaViewer::instance().showImage(red.path, QString(), core::DateTime::now(), forward);
        draw(window, 3);
        QList<std::pair<qreal, QString>> shown;
        for (const char* name : {"viewerEdit", "viewerShare", "viewerForward", "viewerSave"})
            if (QQuickItem* button = withObjectName(window.contentItem(), QString::fromLatin1(name)))
                shown.append({button->mapToScene(QPointF(0, 0)).x(), QString::fromLatin1(name).mid(6)});
        std::sort(shown.begin(), shown.end());
        QStringList order;
        for (const auto& [x, label] : shown) order << label;
        EXPECT_EQ(order, forwards ? (QStringList{"Edit", "Share", "Forward", "Save"})
                                  : (QStringList{"Edit", "Share", "Save"}));
        MediaViewer::instance().back();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace media_gallery_view_test
