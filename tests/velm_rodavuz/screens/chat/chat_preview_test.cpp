/*
 * Draws a sample conversation page off the software renderer and compares single pixels of the
 * picture with the colours its view models and theme name; a second test follows composed text
 * into the list without drawing anything. A ChatPreview supplies both the bubbles and the
 * composer, and render() loads the QML page on it, lets it settle, grabs the window and calls back
 * with the picture while the page still lives. Colour checks map a point of an item into the
 * grabbed picture, so page and window must have the same size and the page must sit at the
 * window's origin.
 */
#include "velm_rodavuz/screens/chat/bubbles/chat_preview.h"

#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/theme/app_theme.h"

#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/named_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace velm::app;

namespace {
// Draws the preview conversation in a window of the software renderer and hands the
// picture and the page to `inspect`; with VELM_SCREENSHOT_DIR set the picture is kept there
// as chat-bubbles-<theme>.png.
void render(ChatPreview& preview, const QString& theme,
            const std::function<void(const QImage& image, QQuickItem* page)>& inspect) {
    // The graphics API is a setting of the whole process and has to be chosen before the window is
    // created. The old value is kept for the last line, which runs after the inner block has
    // destroyed the window.
    const QSGRendererInterface::GraphicsApi previous = QQuickWindow::graphicsApi();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    {
        // Engine, window and page are declared in this order so that they go in the reverse one:
        // the page before the window it is drawn in, and both before the engine.
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + "/chat/ChatPreviewPage.qml"));
        EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
        // The values are set before the page's bindings first run. Animation is turned off so that
        // the grab does not catch an item halfway.
        std::unique_ptr<QObject> page(
            component.createWithInitialProperties({{"preview", QVariant::fromValue<QObject*>(&preview)}, {"animated", false}}));
        auto* item = qobject_cast<QQuickItem*>(page.get());
        ASSERT_NE(item, nullptr);
        // Sets the visual parent, which gets the page drawn; ownership stays with the unique_ptr
        // above.
        item->setParentItem(window.contentItem());
        window.resize(900, 1400);
        // Nothing ties the page to the window's size, so both are given 900 by 1400.
        item->setSize(QSizeF(900, 1400));
        preview.setWindowWidth(900);
        // A mention being typed: the picker opens above the field.
        auto* composer = qobject_cast<MessageInputViewModel*>(preview.composer());
        // The text ends in "@" and the cursor is put behind it, which is the state in which a
        // mention is being typed.
        const QString typed = QStringLiteral("Who can bring snacks? @");
        composer->fieldEdited(typed, int(typed.size()));
        window.show();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        const QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            image.save(dir + "/chat-bubbles-" + theme + ".png");
        }
        // Called inside the block on purpose: the page pointer is valid during this call and
        // dangles after it, so a callback must not keep it.
        inspect(image, item);
    }
    QQuickWindow::setGraphicsApi(previous);
}
}  // namespace

// The page, an own and another's text bubble are drawn in the theme's colours, and the two
// themes differ where they should.
TEST(ChatPreview, DrawsTheConversationInBothThemes) {
    QList<QColor> ownBubbles;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ChatPreview preview(dark);
        const ColorScheme scheme = dark ? AppTheme::dark() : AppTheme::light();
        render(preview, dark ? "dark" : "light", [&](const QImage& image, QQuickItem* page) {
            // Beside the bubbles, under the header: the page itself.
            EXPECT_TRUE(test::drawnInColour(image, page, QPointF(3, 120), scheme.background));
            // x = 450 is the middle of the 900 wide page and y = 4 lies just under its top edge.
            EXPECT_TRUE(test::drawnInColour(image, page, QPointF(450, 4), scheme.surface)) << "the header";
            bool own = false;
            bool theirs = false;
            for (QObject* object : preview.bubbles()) {
                auto* b = qobject_cast<MessageBubbleViewModel*>(object);
                // Passes over rows that are not text and a side that was already checked, so one
                // own and one foreign bubble are compared per theme.
                if (!b || b->kind() != QStringLiteral("text") || (b->isMe() ? own : theirs)) continue;
                QQuickItem* frame = test::findNamed(page, QStringLiteral("bubbleFrame_") + b->messageId());
                if (!frame || !frame->isVisible()) continue;
                // On the frame's padding, beside the text, and clear of the picker over the list.
                const QPointF inside(6, frame->height() / 2);
                // The page is 1400 high, but rows whose middle lies below 900 may be covered by
                // the picker, where the pixel would show the picker's colour. The loop then tries
                // another row.
                if (frame->mapToScene(inside).y() > 900) continue;
                EXPECT_TRUE(test::drawnInColour(image, frame, inside, b->background())) << b->messageId().toStdString();
                if (b->isMe()) ownBubbles << b->background();
                (b->isMe() ? own : theirs) = true;
            }
            EXPECT_TRUE(own && theirs) << "an own and another's text bubble on screen";
        });
    }
    // One own bubble per theme was noted, light first. The count is asserted before the two are
    // indexed.
    ASSERT_EQ(ownBubbles.size(), 2);
    EXPECT_NE(ownBubbles[0], ownBubbles[1]) << "the sent bubble follows the theme";
    EXPECT_NE(AppTheme::light().background, AppTheme::dark().background);
}

TEST(ChatPreview, ComposedTextLandsInTheListAsAnOutgoingRow) {
    ChatPreview preview(false);
    auto* composer = qobject_cast<MessageInputViewModel*>(preview.composer());
    const qsizetype before = preview.bubbles().size();
    // A lone "@" with the cursor behind it opens the picker, and index 0 takes its first entry,
    // which puts that person's mention into the text.
    composer->fieldEdited("@", 1);
    composer->selectMention(0);
    // The cursor counts UTF-16 units: four Hebrew letters, a space and two units for the emoji
    // make the 7 added to the old length, so it stands at the very end.
    composer->fieldEdited(composer->text() + QString::fromUtf8("תודה 🙏"), int(composer->text().size()) + 7);
    ASSERT_TRUE(composer->submit());
    ASSERT_EQ(preview.bubbles().size(), before + 1);
    auto* sent = qobject_cast<MessageBubbleViewModel*>(preview.bubbles().back());
    // The stored content carries the mention in its marked-up form, beginning with "@[", and not
    // as it was typed.
    EXPECT_TRUE(sent->message().content->startsWith("@["));
    EXPECT_TRUE(sent->isMe());
    EXPECT_TRUE(sent->isPending());
    EXPECT_EQ(composer->text(), "");  // the host cleared the input
}
