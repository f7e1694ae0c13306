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
#include "velm_chat/services/network/outbound_fetch.h"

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

    test::TempDir dirs;
    test::ScriptedServer server;
    QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    bool dark = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME") == QStringLiteral("Dark");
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

    QQmlEngine engine;
    QList<QObject*> rows;
    for (auto& b : bubbles) rows.append(b.get());
    Navigator navigator;
    DialogService dialogs(navigator);
    engine.rootContext()->setContextProperty("shotRows", QVariant::fromValue(rows));
    engine.rootContext()->setContextProperty("shotBackground", theme.scheme.background);
    engine.rootContext()->setContextProperty("shotDialogs", &dialogs);
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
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
    DialogView { dialogs: shotDialogs; anchors.centerIn: parent }
})",
                      QUrl("qrc:/velm/qml/LinkPreviewShot.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    QQuickWindow window;
    auto* item = qobject_cast<QQuickItem*>(object.get());
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(1000, 720));
    window.resize(1000, 720);
    window.show();
    shoot("link-preview-cards", window);

    auto ask = [&]() -> QCoro::Task<> { co_await showLinkTrackerDialog(&dialogs, true); };
    core::start(ask(), QStringLiteral("shot"));
    shoot("link-tracker-dialog", window);
    dialogs.dismiss(dialogs.currentHandle());
    server.releaseHeld(test::ScriptedServer::Reply::empty(404));
}

}  // namespace
}  // namespace velm::app
