#include "velm_rodavuz/screens/chat/bubbles/gif_bubble.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/services/link_preview/link_preview_resolver.h"
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"

#include "core/async.h"
#include "core/date_time.h"
#include "tests/support/scripted_server.h"
#include "tests/velm_rodavuz/qml/bubble_shots.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "tests/support/event_wait.h"
#include "velm_chat/services/network/outbound_fetch.h"

#include <QBuffer>
#include <QFile>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// An animated GIF of the given frames (palette indices, 8 bits, uncompressed LZW: a clear
// code before the table would widen the codes), looping.
QByteArray animatedGif(int w, int h, const QList<QRgb>& palette, const std::vector<std::vector<quint8>>& frames) {
    QByteArray out("GIF89a");
    auto u16 = [&out](int v) { out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    u16(w);
    u16(h);
    out.append(char(0xF7)).append(char(0)).append(char(0));
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < palette.size() ? palette[i] : qRgb(0, 0, 0);
        out.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    }
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (const std::vector<quint8>& frame : frames) {
        out.append("\x21\xF9\x04\x00", 4);
        u16(40);
        out.append(char(0)).append(char(0));
        out.append(char(0x2C));
        u16(0);
        u16(0);
        u16(w);
        u16(h);
        out.append(char(0)).append(char(8));
        QByteArray codes;
        quint32 bits = 0;
        int count = 0;
        auto put = [&](int code) {
            bits |= quint32(code) << count;
            count += 9;
            while (count >= 8) {
                codes.append(char(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        };
        for (size_t i = 0; i < frame.size(); ++i) {
            if (i % 250 == 0) put(256);
            put(frame[i]);
        }
        put(257);
        if (count > 0) codes.append(char(bits & 0xFF));
        for (int at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            out.append(char(block.size())).append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}

QCoro::Task<bool> reencrypted(QString) { co_return true; }

// A PNG of a round face, the sticker of the pictures.
QByteArray stickerPng() {
    QImage image(128, 128, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor("#FFCA28"));
    p.setPen(QPen(QColor("#F57F17"), 4));
    p.drawEllipse(QRectF(8, 8, 112, 112));
    p.setBrush(QColor("#5D4037"));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(40, 44, 12, 16));
    p.drawEllipse(QRectF(76, 44, 12, 16));
    p.setPen(QPen(QColor("#5D4037"), 6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(36, 52, 56, 44), 200 * 16, 140 * 16);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Pictures of link preview cards (loaded, loading, failed) in received and sent bubbles, a
// GIF row, and the tracker dialog, in the light or the dark theme (one run per theme),
// written only when VELM_SCREENSHOT_DIR names a folder and an X display is there.
class LinkPreviewShots : public ::testing::Test {
protected:
    LinkPreviewShots() {
        link_preview_support::forgetForTests();
        link_preview::forgetForTests();
        link_preview_support::record();
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({server.port()});
        colors.setDark(dark);
    }
    ~LinkPreviewShots() override {
        chat::OutboundFetchPolicy::allowLoopbackPortsForTests({});
        link_preview_support::forgetForTests();
        link_preview::forgetForTests();
    }

    void writeCover(const QString& address) {
        const QString folder = LinkPreviewOgImageCache::instance().basePath();
        QDir().mkpath(folder);
        QImage image(640, 320, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 640, 320);
        g.setColorAt(0, QColor("#26A69A"));
        g.setColorAt(1, QColor("#FFCA28"));
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(30, 60, 40, 220));
        p.setPen(Qt::NoPen);
        p.drawPolygon(QPolygonF{{0, 320}, {220, 150}, {380, 250}, {520, 130}, {640, 320}});
        p.end();
        image.save(folder + "/" + OutsidePictureCache::fileNameForUrl(address), "JPG");
    }

    chat::Message row(const QString& id, const QString& type, const QString& content, bool own) {
        chat::Message m = test::shotRow(id, type, own ? "read" : "sent", own);
        m.content = content;
        return m;
    }

    void shoot(const QString& name, QQuickWindow& window) { test::shootWindow(window, dir, name, dark); }

    // The rows as the conversation draws them, one column after another, under the dialog
    // host, in a 1000-wide window of this height.
    std::unique_ptr<QObject> drawRows(QQmlEngine& engine, QQuickWindow& window,
                                      const std::vector<std::unique_ptr<MessageBubbleViewModel>>& bubbles,
                                      DialogService& dialogs, const QColor& background, int height) {
        QList<QObject*> rows;
        for (const auto& b : bubbles) rows.append(b.get());
        engine.rootContext()->setContextProperty("shotRows", QVariant::fromValue(rows));
        engine.rootContext()->setContextProperty("shotBackground", background);
        engine.rootContext()->setContextProperty("shotDialogs", &dialogs);
        engine.rootContext()->setContextProperty("shotColors", &colors);
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
import "../shell"
Rectangle {
    color: shotBackground
    Flow {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        flow: Flow.TopToBottom
        Repeater {
            model: shotRows
            delegate: MessageBubble { required property QtObject modelData; bubble: modelData; listWidth: 480 }
        }
    }
    DialogView { dialogs: shotDialogs; colors: shotColors; anchors.centerIn: parent }
})",
                          QUrl("qrc:/velm/qml/chat/LinkPreviewShot.qml"));
        std::unique_ptr<QObject> object(component.create());
        EXPECT_TRUE(object) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(object.get());
        if (!item) return nullptr;
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(1000, height));
        window.resize(1000, height);
        window.show();
        return object;
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::SignedInScope signedIn;
    test::ScriptedServer server;
    QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    bool dark = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME") == QStringLiteral("Dark");
    ThemeColors colors;
};

TEST_F(LinkPreviewShots, CardsAndTheTrackerDialog) {
    if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    QDir().mkpath(dir);
    LinkPreviewPersistentCache& cache = LinkPreviewPersistentCache::instance();
    // The link is sent with a tracker; its card is stored under the cleaned address.
    test::runTask(cache.write("https://wanderwege.example/see-runde?",
                              false, LinkMetadata{"Die Seerunde: 12 km um den Bergsee",
                                                  "Eine leichte Wanderung für die ganze Klasse, mit Rastplatz am Ufer.",
                                                  "https://wanderwege.example/cover.jpg", std::nullopt}));
    writeCover("https://wanderwege.example/cover.jpg");
    test::runTask(cache.write("https://schulamt.example/termine", true, std::nullopt));
    test::ScriptedServer::Reply held;
    held.hold = true;
    server.expect("GET", "/elternbrief", held);

    BubbleTheme theme;
    theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
    theme.dark = dark;
    theme.windowWidth = 560;
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    auto add = [&](chat::Message m, bool own) {
        MessageBubbleParams p;
        p.message = std::move(m);
        p.isMe = own;
        bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme));
    };
    add(row("0a1b2c3d-0000-4000-9000-00000000c001", "text",
            "Für Freitag: https://wanderwege.example/see-runde?utm_source=newsletter", false), false);
    add(row("0a1b2c3d-0000-4000-9000-00000000c002", "text", "Der Brief kommt gleich: " + server.url().toString() + "/elternbrief", true),
        true);
    add(row("0a1b2c3d-0000-4000-9000-00000000c003", "text", "Termine stehen hier https://schulamt.example/termine", true), true);
    add(row("0a1b2c3d-0000-4000-9000-00000000c004", "gif", R"({"url":"https://gifs.example/wave.gif","w":480,"h":270})", false),
        false);

    Navigator navigator;
    DialogService dialogs(navigator);
    QQmlEngine engine;
    QQuickWindow window;
    const std::unique_ptr<QObject> drawn = drawRows(engine, window, bubbles, dialogs, theme.scheme.background, 720);
    ASSERT_TRUE(drawn);
    shoot("link-preview-cards", window);

    auto ask = [&]() -> QCoro::Task<> { co_await showLinkTrackerDialog(&dialogs, true); };
    core::start(ask(), QStringLiteral("shot"));
    shoot("link-tracker-dialog", window);
    dialogs.dismiss(dialogs.currentHandle());
    server.releaseHeld(test::ScriptedServer::Reply::empty(404));
}

// Every text item under item whose text is text.
void textItemsShowing(QQuickItem* item, const QString& text, QList<QQuickItem*>& out) {
    if (item->property("text").toString() == text && QByteArray(item->metaObject()->className()).startsWith("QQuickText"))
        out.append(item);
    for (QQuickItem* child : item->childItems()) textItemsShowing(child, text, out);
}

// A page's title and description are the page's words: markup in them draws as the
// characters it is made of, on one line, and restyles nothing.
TEST_F(LinkPreviewShots, APagesMarkupDrawsAsItsLiteralText) {
    const QString title = R"(<b>Bank</b><br>x)";
    const QString description = R"(<br><br>Spoof)";
    test::runTask(LinkPreviewPersistentCache::instance().write("https://spoof.example/page", false,
                                                                LinkMetadata{title, description, std::nullopt, std::nullopt}));
    BubbleTheme theme;
    theme.scheme = AppTheme::light();
    theme.windowWidth = 560;
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    MessageBubbleParams p;
    p.message = row("0a1b2c3d-0000-4000-9000-00000000c011", "text", "look https://spoof.example/page", false);
    bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme));
    Navigator navigator;
    DialogService dialogs(navigator);
    QQmlEngine engine;
    QQuickWindow window;
    const std::unique_ptr<QObject> drawn = drawRows(engine, window, bubbles, dialogs, theme.scheme.background, 400);
    ASSERT_TRUE(drawn);
    for (const QString& shown : {title, description}) {
        QList<QQuickItem*> items;
        textItemsShowing(window.contentItem(), shown, items);
        ASSERT_EQ(items.size(), 1) << shown.toStdString();
        EXPECT_EQ(items[0]->property("lineCount").toInt(), 1) << shown.toStdString();
        EXPECT_FALSE(items[0]->property("truncated").toBool()) << shown.toStdString();
    }
}

// GIF and sticker rows with what stands around them: a reply's quote, reaction chips, the
// retry chips of failed and unreadable own rows, the blink of a row jumped to, a sticker
// named by a web address (fetched from this test's server), and the "Cleaned for privacy"
// note with its dialog.
TEST_F(LinkPreviewShots, GifAndStickerBubblesAndTheCleanedDialog) {
    if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    QDir().mkpath(dir);
    // The GIF's copy is in its folder already: five frames of a moving stripe.
    const int w = 160, h = 90;
    const QList<QRgb> palette{qRgb(0x26, 0xA6, 0x9A), qRgb(0xFF, 0xCA, 0x28), qRgb(0x3F, 0x51, 0xB5)};
    std::vector<std::vector<quint8>> frames;
    for (int f = 0; f < 5; ++f) {
        std::vector<quint8> px(size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px[size_t(y * w + x)] = quint8(((x + y + f * 16) / 24) % 3);
        frames.push_back(std::move(px));
    }
    const QString gifUrl = "https://gifs.example/stripes.gif";
    const QString gifFolder = gifPictureCache().basePath();
    ASSERT_FALSE(gifFolder.isEmpty());
    QDir().mkpath(gifFolder);
    {
        QFile f(gifFolder + "/" + OutsidePictureCache::fileNameForUrl(gifUrl));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(animatedGif(w, h, palette, frames));
    }
    test::ScriptedServer::Reply png;
    png.body = stickerPng();
    png.withHeader("Content-Type", "image/png");
    server.expect("GET", "/smile.png", png);

    BubbleTheme theme;
    theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
    theme.dark = dark;
    theme.windowWidth = 560;
    const QString gif = QStringLiteral(R"({"url":"%1","w":480,"h":270})").arg(gifUrl);
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    auto add = [&](const QString& n, const QString& type, const QString& status, bool own, const QString& content,
                   auto&& more) {
        chat::Message m = test::shotRow("0a1b2c3d-0000-4000-9000-00000000d0" + n, type, status, own);
        m.content = content;
        MessageBubbleParams p;
        more(m, p);
        p.message = m;
        p.isMe = own;
        BubbleActions actions;
        actions.resendText = [](const QString&, const QString&, const QString&) {};
        actions.reencryptInPlace = reencrypted;
        actions.react = [](const QString&, const QString&) {};
        bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme, actions));
    };
    auto quoting = [](const QString& text) {
        return [text](chat::Message& m, MessageBubbleParams& p) {
            m.replyToMessageId = "0a1b2c3d-0000-4000-9000-00000000d0ff";
            m.replyPreview = text;
            m.replyMessageType = "text";
            p.replySenderName = QStringLiteral("Ada");
        };
    };
    auto plain = [](chat::Message&, MessageBubbleParams&) {};
    add("01", "gif", "read", true, gif, [&](chat::Message& m, MessageBubbleParams& p) {
        quoting("Wer kommt mit zum Ausflug?")(m, p);
        m.reactions = R"({"😂":["ada","ben"],"👍":["me"]})";
        p.currentUserId = QStringLiteral("me");
    });
    add("02", "gif", "failed", true, gif, plain);
    add("03", "sticker", "read", false, "", [&](chat::Message& m, MessageBubbleParams& p) {
        quoting("Danke für die Fotos!")(m, p);
        m.mediaPath = server.url().toString() + "/smile.png";
        m.downloadStatus = "completed";
        m.reactions = R"({"❤️":["me"]})";
        p.currentUserId = QStringLiteral("me");
        p.isHighlighted = true;
    });
    add("04", "sticker", "decryption_failed", true, "", [&](chat::Message& m, MessageBubbleParams&) {
        m.mediaPath = server.url().toString() + "/smile.png";
    });
    add("05", "text", "read", false, "Der Plan für Freitag: https://schule.example/plan?woche=3", plain);
    auto* sticker = bubbles[2]->sticker();
    ASSERT_TRUE(test::waitUntil([&] { return !sticker->property("source").toString().isEmpty(); }));

    Navigator navigator;
    DialogService dialogs(navigator);
    QQmlEngine engine;
    QQuickWindow window;
    const std::unique_ptr<QObject> drawn = drawRows(engine, window, bubbles, dialogs, theme.scheme.background, 760);
    ASSERT_TRUE(drawn);
    shoot("gif-sticker-bubbles", window);

    showCleanedForPrivacyInfoDialog(&dialogs);
    shoot("cleaned-for-privacy-dialog", window);
    ASSERT_EQ(dialogs.asked().size(), 1u);
    EXPECT_EQ(dialogs.asked()[0].title, QStringLiteral("Cleaned for privacy"));
    dialogs.dismiss(dialogs.currentHandle());
}

}  // namespace
}  // namespace velm::app
