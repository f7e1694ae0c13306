// The image editor drawn in both themes: a text label added through its dialog and a mark
// drawn with the mouse on the drawn page, without a warning. With VELM_SCREENSHOT_DIR set it
// writes image-editor-text, image-editor-draw and image-editor (-light, -dark) there.
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/image_editor_screen.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

using namespace velm;
using namespace velm::app;

namespace image_editor_view_test {

// Shares one snack bar host, one warning capture and one signed-in account between both theme
// passes. Members are built in declaration order, so the folders come before the account scope and
// are removed after it.
class ImageEditorViewTest : public ::testing::Test {
protected:
    ImageEditorViewTest() {
        // Nothing clears the capture between the passes, so a warning from the light pass is
        // reported again at the end of the dark one.
        qtWarnings.install();
        qtWarnings.clear();
        test::runTask(chat::MediaPathResolver::initialize());
    }
    ~ImageEditorViewTest() override { qtWarnings.restore(); }

    // A sky, a sun and a hill.
    QString photo() {
        // 1200 by 800 is 3:2, and the expected size on the page below rests on that.
        QImage image(1200, 800, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 0, 800);
        g.setColorAt(0, QColor(0x42, 0x8B, 0xCA));
        g.setColorAt(1, QColor(0xA8, 0xD0, 0xF0));
        p.fillRect(image.rect(), g);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF, 0xC1, 0x07));
        p.drawEllipse(QPoint(900, 200), 100, 100);
        p.setBrush(QColor(0x38, 0x8E, 0x3C));
        // The centre lies below the bottom edge: the ellipse starts at 930 - 400 = 530, so just
        // its upper part shows as the hill.
        p.drawEllipse(QPoint(400, 930), 800, 400);
        p.end();
        const QString path = dirs.file("hill.png");
        // ASSERT_TRUE needs a void function and this one returns the path, so a failed save is
        // recorded and the test goes on.
        EXPECT_TRUE(image.save(path));
        return path;
    }

    // Grabbing renders a frame, and the events it posts are handled before the next one. Several
    // rounds let changes settle that need more than one frame.
    static void draw(QQuickWindow& window, int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
    }
    // A visible control by its accessible name, walking the visual tree (popups included).
    static QQuickItem* named(QQuickItem* root, const QString& name) {
        // Depth first, in child order. A hidden item is skipped with everything below it, so a
        // control in a closed popup is not found.
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            // A plain label with the same words is passed over, though its children are still
            // searched.
            if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextArea")) {
                QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item);
                if (a11y && a11y->text(QAccessible::Name) == name) return item;
            }
            if (QQuickItem* found = named(item, name)) return found;
        }
        return nullptr;
    }
    // Hidden items match here too, unlike in the search by accessible name.
    static QQuickItem* withObjectName(QQuickItem* root, const QString& name) {
        for (QQuickItem* item : root->childItems()) {
            if (item->objectName() == name) return item;
            if (QQuickItem* found = withObjectName(item, name)) return found;
        }
        return nullptr;
    }
    static void click(QQuickWindow& window, QQuickItem* item) {
        // A control that was not found ends this helper, not the calling test, which goes on with
        // its next line.
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier,
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        draw(window, 2);
    }

    test::TempDir dirs;
    // The editor works in the signed-in account's temporary folder.
    test::SignedInScope signedIn;
    SnackBarHost snacks;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ImageEditorViewTest, TextAndAMarkAreAddedOnTheDrawnPageInBothThemes) {
    const QString source = photo();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The colors and the editor are declared before the engine, window and view, so they
        // outlive the QML that refers to them.
        ThemeColors colors;
        colors.setDark(dark);
        ImageEditorScreen editor(&snacks, source, false, ImageEditorToolbarMode::full);
        editor.start();
        ASSERT_TRUE(editor.ready());
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> view = test::showThemedScreen(
            engine, window, test::themedScreenFrame("ImageEditorScreen", "model"),
            {{"model", QVariant::fromValue<QObject*>(&editor)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(720, 900));
        ASSERT_TRUE(view);
        draw(window, 4);
        // The picture fills the area's width, at its own aspect.
        EXPECT_NEAR(editor.displayWidth(), 720, 0.5);
        // 720 * 800 / 1200 = 480.
        EXPECT_NEAR(editor.displayHeight(), 480, 0.5);

        QQuickItem* root = window.contentItem();
        click(window, named(root, "Text"));
        ASSERT_TRUE(editor.textPromptOpen());
        QQuickItem* field = named(root, "Text on image");
        ASSERT_NE(field, nullptr);
        // Keys go to the item with the focus, so typing before the field has it would lose
        // letters.
        ASSERT_TRUE(test::waitUntil([&]() { return field->hasActiveFocus(); }, 5000)) << "the field takes the keys";
        for (const char c : std::string("Am See")) QTest::keyClick(&window, c);
        draw(window, 2);
        test::saveScreenshot(window, "image-editor-text", dark);
        click(window, named(root, "Add"));
        // ASSERT, because front() on an empty list is undefined.
        ASSERT_EQ(editor.stickers().size(), 1u);
        EXPECT_EQ(editor.stickers().front().text, "Am See");
        EXPECT_FALSE(editor.textPromptOpen());
        // The dialog's exit lets clicks through once it has gone.
        ASSERT_TRUE(test::waitUntil([&]() { return !field->isVisible(); }, 5000));
        draw(window, 2);

        click(window, named(root, "Draw"));
        ASSERT_TRUE(editor.drawMode());
        // A mark across the sky, drawn with the mouse.
        QQuickItem* box = withObjectName(root, "displayBox");
        ASSERT_NE(box, nullptr);
        const QPoint from = box->mapToScene(QPointF(120, 80)).toPoint();
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, from);
        // A zigzag: x grows by 30 a step while y switches between 25 and 0. The first move ends at
        // (30, 25), the tenth at (300, 0), where the button is released.
        for (int i = 1; i <= 10; ++i) QTest::mouseMove(&window, from + QPoint(i * 30, (i % 2) * 25));
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, from + QPoint(300, 0));
        draw(window, 2);
        EXPECT_TRUE(editor.hasUncommittedInk());
        EXPECT_EQ(editor.actionTooltip(), "Apply drawing and exit draw mode");
        // Another tool while drawing says what to do first.
        click(window, named(root, "Rotate R"));
        EXPECT_EQ(snacks.text(), "Use the circle check in the top bar to apply strokes or exit draw mode");
        draw(window, 2);
        test::saveScreenshot(window, "image-editor-draw", dark);

        // The action bakes the mark; the editor shows the picture with it.
        const QString before = editor.workingPath();
        click(window, named(root, "Apply drawing and exit draw mode"));
        // The new path alone is not enough: the editor must also have finished its work before the
        // picture is checked and grabbed.
        ASSERT_TRUE(test::waitUntil([&]() { return editor.workingPath() != before && !editor.busy(); }));
        // The bar raised by the rotate tap would otherwise still be in the last screenshot.
        snacks.hide();
        draw(window, 3);
        EXPECT_FALSE(editor.drawMode());
        test::saveScreenshot(window, "image-editor", dark);
        EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
    }
}

}  // namespace image_editor_view_test
