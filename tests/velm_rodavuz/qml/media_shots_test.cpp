/*
 * Renders message bubbles and the shared media viewer in real windows and saves each window as a
 * picture, so most checks here are only that setup, loading and playback succeed. The tests write
 * sample media under a temporary support folder, build chat rows whose stored paths point there,
 * and wrap each row in a view model. shootBubbles lays these out through inline QML. The viewer
 * has to be driven step by step: its host item must be on screen first, and a video must be ready
 * and playing before it is paused and captured.
 */
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/services/persistent_image_dimensions_cache.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/widgets/mpv_player.h"

#include "core/date_time.h"
#include "platform/video_frames.h"
#include "tests/support/event_wait.h"
#include "tests/velm_rodavuz/qml/bubble_shots.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clip.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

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

// Pictures of the image and video bubbles, the full-screen image and the video player, in
// the light and the dark theme (one run per theme), written only when VELM_SCREENSHOT_DIR
// names a folder and an X display is there (the default renderer needs OpenGL).
class MediaScreenShots : public ::testing::Test {
protected:
    MediaScreenShots() {
        // dirs is a member, so the temporary folder exists before this body runs. The resolver is
        // initialised here, ahead of the rows, because they carry relative media paths such as
        // image_messages/lake.png.
        test::runTask(chat::MediaPathResolver::initialize());
        PersistentImageDimensionsCache::bindForTests(dirs.file("dims.json"));
    }
    // A destructor body runs before the members are destroyed, so the process-wide cache is
    // unbound from dims.json while the temporary folder still exists.
    ~MediaScreenShots() override { PersistentImageDimensionsCache::bindForTests(QString()); }

    QString support() const { return dirs.folders()->applicationSupport(); }

    // Draws a landscape in memory and saves it as a PNG below the support folder, creating missing
    // parent folders first. It returns the relative path it was given, which is the form a row's
    // mediaPath takes; callers that need the file itself put support() in front again.
    QString writePhoto(const QString& relative, QSize size, QColor from, QColor to) {
        const QString path = support() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        QImage image(size, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, size.width(), size.height());
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        // A new QImage holds undefined pixels, so the gradient has to cover the whole rectangle
        // before anything is drawn on it.
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(255, 255, 255, 200));
        p.setPen(Qt::NoPen);
        // The sun scales with the picture: at 1200 by 900 its centre is (840, 270) and its radius
        // 108. Both radii come from the height, so it stays a circle in portrait sizes too.
        p.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.height() * 0.12, size.height() * 0.12);
        p.setBrush(QColor(30, 60, 40, 220));
        // At 1200 by 900 the points are (0, 900), (420, 495), (720, 720), (1020, 450) and (1200,
        // 900): two peaks with a valley between them, closed along the bottom edge.
        QPolygonF hills{{0.0, qreal(size.height())}, {size.width() * 0.35, size.height() * 0.55},
                        {size.width() * 0.6, size.height() * 0.8}, {size.width() * 0.85, size.height() * 0.5},
                        {qreal(size.width()), qreal(size.height())}};
        p.drawPolygon(hills);
        p.end();
        image.save(path, "PNG");
        return relative;
    }

    chat::Message row(const QString& id, const QString& type, const QString& status, bool own) {
        return test::shotRow(id, type, status, own);
    }

    void shoot(const QString& name, QQuickWindow& window) { test::shootWindow(window, dir, name, dark); }

    // The bubbles drawn top to bottom (a new column when one is full) in a window of that
    // size, saved under name.
    void shootBubbles(QQmlEngine& engine, const std::vector<std::unique_ptr<MessageBubbleViewModel>>& bubbles,
                      QColor background, QSize size, const QString& name) {
        // The context property carries plain pointers, so the caller's vector must keep the view
        // models alive for as long as the QML item exists. Both properties are set before
        // create(), because the bindings read them while the item is being built.
        QList<QObject*> rows;
        for (auto& b : bubbles) rows.append(b.get());
        engine.rootContext()->setContextProperty("shotRows", QVariant::fromValue(rows));
        engine.rootContext()->setContextProperty("shotBackground", background);
        QQmlComponent component(&engine);
        // The URL names no file that has to exist. It gives the inline text a place in the chat
        // folder, and that is how MessageBubble is found without an import. Each delegate receives
        // its view model as modelData. With margins of 12, a window 600 high leaves 576 for a
        // column before Flow starts the next one.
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
            delegate: MessageBubble { required property QtObject modelData; bubble: modelData; listWidth: 430 }
        }
    }
})",
                          QUrl("qrc:/velm/qml/chat/MediaShot.qml"));
        std::unique_ptr<QObject> object(component.create());
        // ASSERT_TRUE leaves the enclosing function with a plain return, so this helper has to
        // return void.
        ASSERT_TRUE(object) << component.errorString().toStdString();
        QQuickWindow window;
        auto* item = qobject_cast<QQuickItem*>(object.get());
        // setParentItem only puts the item into the window's scene; the unique_ptr still owns it.
        // The window is declared later and so is destroyed first, which detaches the item before
        // its owner deletes it.
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(size));
        window.resize(size);
        window.show();
        shoot(name, window);
    }

    test::TempDir dirs;
    // Both values are read when the fixture is built, once per test. An unset variable gives an
    // empty string, which makes the tests skip here and selects the light theme below.
    QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    bool dark = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME") == QStringLiteral("Dark");
};

TEST_F(MediaScreenShots, BubblesFullScreenImageAndPlayer) {
    if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    QDir().mkpath(dir);
    const QString clip = support() + "/video_messages/clip.mp4";
    QDir().mkpath(support() + "/video_messages");
    // The clip has to be written before the thumbnail, which is taken from it. The two files are
    // the ones that the video row further down names by relative path.
    ASSERT_TRUE(test::writeClip(clip));
    QDir().mkpath(support() + "/video_thumbnails");
    ASSERT_TRUE(platform::video_frames::writeThumbnail(clip, support() + "/video_thumbnails/own.jpg", 320, 320, 85));

    BubbleTheme theme;
    theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
    theme.dark = dark;
    theme.windowWidth = 900;
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    // Takes the message by value and moves only its own copy, so a caller's row stays usable
    // afterwards: photo.createdAt and video.id are read again for the viewer. The theme is
    // captured by reference and must be filled in before the first call.
    auto add = [&](chat::Message m, bool own) {
        MessageBubbleParams p;
        p.message = std::move(m);
        p.isMe = own;
        bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme));
    };
    chat::Message photo = row("0a1b2c3d-0000-4000-9000-00000000b001", "image", "sent", false);
    photo.mediaPath = writePhoto("image_messages/lake.png", QSize(1200, 900), QColor("#4FC3F7"), QColor("#FFB74D"));
    photo.downloadStatus = "completed";
    add(photo, false);
    chat::Message video = row("0a1b2c3d-0000-4000-9000-00000000b002", "video", "read", true);
    video.mediaPath = "video_messages/clip.mp4";
    video.videoThumbnailPath = "video_thumbnails/own.jpg";
    video.mediaDuration = 2000;
    video.uploadStatus = "completed";
    video.content = "Probe vom Ausflug";
    add(video, true);
    chat::Message uploading = row("0a1b2c3d-0000-4000-9000-00000000b003", "image", "sending", true);
    // A portrait picture, 600 by 900, next to the landscape one above, so the shot shows both
    // shapes. Progress is a fraction: 0.46 is 46 percent.
    uploading.mediaPath = writePhoto("image_messages/tall.png", QSize(600, 900), QColor("#9575CD"), QColor("#F06292"));
    uploading.uploadStatus = "uploading";
    uploading.uploadProgress = 0.46;
    add(uploading, true);
    chat::Message expired = row("0a1b2c3d-0000-4000-9000-00000000b004", "image", "sent", false);
    // This row and the next hold a web address instead of a stored path, as nothing has been saved
    // locally. Their status fields decide what is shown: one download has failed with a reason,
    // the other stands at 0.62.
    expired.mediaPath = "https://storage.example/x.jpg";
    expired.downloadStatus = "failed";
    expired.downloadError = "Media expired — ask the sender to send it again";
    // 1.5 times 1024 times 1024 bytes; the waiting video's 5347737 is about 5.1 times that unit.
    expired.mediaSize = 1572864;
    add(expired, false);
    chat::Message waiting = row("0a1b2c3d-0000-4000-9000-00000000b005", "video", "sent", false);
    waiting.mediaPath = "https://storage.example/v.mp4";
    waiting.downloadStatus = "downloading";
    waiting.downloadProgress = 0.62;
    waiting.mediaSize = 5347737;
    waiting.mediaDuration = 42000;
    add(waiting, false);

    // Declared after the view models and therefore destroyed before them, so no QML object
    // outlives the data it is bound to.
    QQmlEngine engine;
    shootBubbles(engine, bubbles, theme.scheme.background, QSize(1320, 600), "media-bubbles");

    // The host item displays whatever the shared MediaViewer instance is showing. It is placed in
    // a visible window before showImage is called, and the same window then serves the video.
    QQmlComponent hostComponent(&engine, QUrl("qrc:/velm/qml/components/MediaViewerHost.qml"));
    std::unique_ptr<QObject> host(hostComponent.create());
    ASSERT_TRUE(host) << hostComponent.errorString().toStdString();
    QQuickWindow window;
    auto* hostItem = qobject_cast<QQuickItem*>(host.get());
    hostItem->setParentItem(window.contentItem());
    hostItem->setSize(QSizeF(1000, 700));
    window.resize(1000, 700);
    window.show();
    // Opened from the conversation, which gives the forward sheet: Forward and Save.
    MediaViewer::instance().showImage(support() + "/image_messages/lake.png", "Am See", photo.createdAt,
                                      [](const QString&) {});
    shoot("media-full-image", window);
    // The viewer is shared and not owned by this test, so each showing is ended with back(): here
    // before the video is opened, and at the end before the host item goes away.
    MediaViewer::instance().back();

    MediaViewer::instance().showVideo(clip, video.id);
    ASSERT_TRUE(test::waitUntil([] { return MediaViewer::instance().videoReady(); }, 15000));
    MpvPlayer* player = MpvPlayer::shared();
    // Being ready does not yet mean that playback has moved on. Waiting for position 900 puts the
    // shot well inside the clip, and pausing then keeps the frame still while the window is
    // captured.
    ASSERT_TRUE(test::waitUntil([&] { return player->position() >= 900; }, 15000));
    player->pause();
    shoot("media-video-player", window);
    MediaViewer::instance().back();
}

// Own uploads that failed: a video and a document refused before their upload for their
// size, a picture whose key was lost; each bubble tells its reason.
TEST_F(MediaScreenShots, FailedUploadsTellTheirReason) {
    if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    QDir().mkpath(dir);
    BubbleTheme theme;
    theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
    theme.dark = dark;
    theme.windowWidth = 900;
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    // Forces the failed upload state and own authorship on each row, so a row below only supplies
    // its media fields and its reason. The message is again a copy.
    auto add = [&](chat::Message m) {
        m.uploadStatus = "failed";
        MessageBubbleParams p;
        p.message = std::move(m);
        p.isMe = true;
        bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme));
    };
    chat::Message video = row("0a1b2c3d-0000-4000-9000-00000000c001", "video", "failed", true);
    video.mediaPath = "video_messages/long.mp4";
    // 150 times 1024 times 1024 bytes, which matches the 150.0 MB in the error text. No file is
    // written for this path or for the document's; only the picture further down has one.
    video.mediaSize = 157286400;
    video.uploadError = "The video (150.0 MB) exceeds the maximum of 50 MB.";
    add(video);
    chat::Message document = row("0a1b2c3d-0000-4000-9000-00000000c002", "document", "failed", true);
    document.mediaPath = "document_messages/Jahresbericht.pdf";
    document.originalFilename = "Jahresbericht.pdf";
    document.mediaMimeType = "application/pdf";
    document.mediaSize = 157286400;
    document.uploadError = "The selected document (150.0 MB) exceeds the maximum size of 45 MB.";
    add(document);
    chat::Message photo = row("0a1b2c3d-0000-4000-9000-00000000c003", "image", "failed", true);
    photo.mediaPath = writePhoto("image_messages/hill.png", QSize(900, 700), QColor("#81C784"), QColor("#4DB6AC"));
    photo.uploadError = "Group key version lost — please re-send this message";
    add(photo);

    QQmlEngine engine;
    shootBubbles(engine, bubbles, theme.scheme.background, QSize(460, 640), "failed-upload-reasons");
}

}  // namespace
}  // namespace velm::app
