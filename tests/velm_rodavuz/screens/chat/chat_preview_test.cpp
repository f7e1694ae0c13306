#include "velm_rodavuz/screens/chat/bubbles/chat_preview.h"

#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

using namespace velm::app;

namespace {
// Draws the preview conversation in a window of the software renderer; with
// VELM_SCREENSHOT_DIR set the picture is kept there as chat-bubbles-<theme>.png.
QImage render(ChatPreview& preview, const QString& theme) {
    const QSGRendererInterface::GraphicsApi previous = QQuickWindow::graphicsApi();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QImage image;
    {
        QQmlEngine engine;
        QQuickWindow window;
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + "/chat/ChatPreviewPage.qml"));
        EXPECT_FALSE(component.isError()) << component.errorString().toStdString();
        std::unique_ptr<QObject> page(
            component.createWithInitialProperties({{"preview", QVariant::fromValue<QObject*>(&preview)}, {"animated", false}}));
        auto* item = qobject_cast<QQuickItem*>(page.get());
        if (!item) return image;
        item->setParentItem(window.contentItem());
        window.resize(900, 1400);
        item->setSize(QSizeF(900, 1400));
        preview.setWindowWidth(900);
        // A mention being typed: the picker opens above the field.
        auto* composer = qobject_cast<MessageInputViewModel*>(preview.composer());
        const QString typed = QStringLiteral("Who can bring snacks? @");
        composer->fieldEdited(typed, int(typed.size()));
        window.show();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
        image = window.grabWindow();
        const QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            image.save(dir + "/chat-bubbles-" + theme + ".png");
        }
    }
    QQuickWindow::setGraphicsApi(previous);
    return image;
}
}  // namespace

TEST(ChatPreview, DrawsTheConversationInBothThemes) {
    for (const bool dark : {false, true}) {
        ChatPreview preview(dark);
        const QImage image = render(preview, dark ? "dark" : "light");
        ASSERT_FALSE(image.isNull());
        // Bubbles drawn over the background: far more than one colour on screen.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 20);
    }
}

TEST(ChatPreview, ComposedTextLandsInTheListAsAnOutgoingRow) {
    ChatPreview preview(false);
    auto* composer = qobject_cast<MessageInputViewModel*>(preview.composer());
    const qsizetype before = preview.bubbles().size();
    composer->fieldEdited("@", 1);
    composer->selectMention(0);
    composer->fieldEdited(composer->text() + QString::fromUtf8("תודה 🙏"), int(composer->text().size()) + 7);
    ASSERT_TRUE(composer->submit());
    ASSERT_EQ(preview.bubbles().size(), before + 1);
    auto* sent = qobject_cast<MessageBubbleViewModel*>(preview.bubbles().back());
    EXPECT_TRUE(sent->message().content->startsWith("@["));
    EXPECT_TRUE(sent->isMe());
    EXPECT_TRUE(sent->isPending());
    EXPECT_EQ(composer->text(), "");  // the host cleared the input
}
