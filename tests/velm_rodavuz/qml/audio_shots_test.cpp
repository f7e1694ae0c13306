#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/services/media_session_setup.h"
#include "velm_rodavuz/theme/app_theme.h"

#include "core/async.h"
#include "core/date_time.h"
#include "tests/support/event_wait.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_wav.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cmath>

namespace velm::app {
namespace {

// A voice note playing through libmpv in its bubble, a document bubble beside an audio
// document playing inline, and the mini player bars over them, in the light and the dark
// theme; then the desktop's media controls pause the voice note over the session bus.
// Written only when VELM_SCREENSHOT_DIR names a folder and an X display is there.
class AudioScreenShots : public ::testing::Test {
protected:
    AudioScreenShots() {
        test::runTask(chat::MediaPathResolver::initialize());
        test::runTask(chat::ChatSession::install(chat::AccountId(kAccount), chat::SessionOwner::host));
    }
    ~AudioScreenShots() override { test::runTask(chat::ChatSession::uninstall()); }
    static inline const QString kAccount = QStringLiteral("11111111-1111-4111-8111-111111111111");

    QString support() const { return dirs.folders()->applicationSupport(); }

    // A tone of `seconds` that swells and fades.
    QString writeWav(const QString& relative, int seconds) {
        const QString path = support() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        return test::writeWav(path, 8000 * seconds, [](int i) {
            return qint16(12000 * std::sin(i * 0.2) * (0.3 + 0.7 * std::abs(std::sin(i / 4000.0))));
        });
    }

    chat::Message row(const QString& id, const QString& type, bool own) {
        chat::Message m;
        m.id = id;
        m.conversationId = "00000000-0000-4000-9000-0000000000ff";
        m.senderId = own ? "me" : "ada";
        m.type = type;
        m.status = own ? "read" : "sent";
        m.reactions = "{}";
        m.createdAt = core::DateTime::local(2025, 3, 7, 9, 5, 4);
        return m;
    }

    void shoot(const QString& name, QQuickWindow& window) {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QImage image = window.grabWindow();
        const QString path = dir + "/" + name + (dark ? "-dark.png" : "-light.png");
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }

    test::TempDir dirs;
    QString dir = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    bool dark = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME") == QStringLiteral("Dark");
};

TEST_F(AudioScreenShots, VoiceBubblePlayingDocumentBubbleAndMiniPlayer) {
    if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    QDir().mkpath(dir);
    startMediaSession();

    BubbleTheme theme;
    theme.scheme = dark ? AppTheme::dark() : AppTheme::light();
    theme.dark = dark;
    theme.windowWidth = 900;
    std::vector<std::unique_ptr<MessageBubbleViewModel>> bubbles;
    auto add = [&](chat::Message m, bool own) {
        MessageBubbleParams p;
        p.message = std::move(m);
        p.isMe = own;
        bubbles.push_back(std::make_unique<MessageBubbleViewModel>(p, theme));
    };
    const QString noteId = "0a1b2c3d-0000-4000-9000-00000000c001";
    chat::Message note = row(noteId, "voice", false);
    writeWav("voice_messages/note.wav", 12);
    note.mediaPath = "voice_messages/note.wav";
    note.mediaDuration = 12000;
    note.downloadStatus = "completed";
    note.waveformData = "[0.2,0.35,0.6,0.9,0.7,0.4,0.3,0.55,0.8,1.0,0.75,0.5,0.3,0.25,0.45,0.7,0.85,0.6,0.4,0.2]";
    add(note, false);
    chat::Message heard = row("0a1b2c3d-0000-4000-9000-00000000c002", "voice", true);
    heard.mediaPath = "voice_messages/note.wav";
    heard.mediaDuration = 65400;
    heard.uploadStatus = "completed";
    heard.voiceLocalMaxPositionMs = 32700;
    add(heard, true);
    chat::Message pdf = row("0a1b2c3d-0000-4000-9000-00000000c003", "document", false);
    QDir().mkpath(support() + "/cached_documents");
    QFile doc(support() + "/cached_documents/doc_c003_Elternbrief.pdf");
    doc.open(QIODevice::WriteOnly);
    doc.write(QByteArray(248000, 'x'));
    doc.close();
    pdf.mediaPath = "cached_documents/doc_c003_Elternbrief.pdf";
    pdf.originalFilename = "Elternbrief_Klassenfahrt.pdf";
    pdf.mediaMimeType = "application/pdf";
    pdf.downloadStatus = "completed";
    pdf.content = "Bitte bis Freitag unterschreiben";
    add(pdf, false);
    const QString songId = "0a1b2c3d-0000-4000-9000-00000000c004";
    chat::Message song = row(songId, "document", true);
    const QString songPath = writeWav("cached_documents/Chorprobe.wav", 90);
    song.mediaPath = "cached_documents/Chorprobe.wav";
    song.originalFilename = "Chorprobe.wav";
    song.mediaMimeType = "audio/wav";
    song.uploadStatus = "completed";
    add(song, true);

    QQmlEngine engine;
    QList<QObject*> rows;
    for (auto& b : bubbles) rows.append(b.get());
    engine.rootContext()->setContextProperty("shotRows", QVariant::fromValue(rows));
    engine.rootContext()->setContextProperty("shotBackground", theme.scheme.background);
    engine.rootContext()->setContextProperty("shotColors", QVariantMap{{"surface", theme.scheme.surface},
                                                                        {"onSurface", theme.scheme.onSurface}});
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import "../shell"
Rectangle {
    color: shotBackground
    Flow {
        anchors.fill: parent
        anchors.margins: 12
        anchors.topMargin: 100
        spacing: 8
        flow: Flow.TopToBottom
        Repeater {
            model: shotRows
            delegate: MessageBubble { required property QtObject modelData; bubble: modelData; listWidth: 430 }
        }
    }
    PlaybackBars { anchors.left: parent.left; anchors.right: parent.right; y: 8; colors: shotColors }
})",
                      QUrl("qrc:/velm/qml/chat/AudioShot.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    QQuickWindow window;
    auto* item = qobject_cast<QQuickItem*>(object.get());
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(900, 520));
    window.resize(900, 520);
    window.show();

    // The voice note plays for real at 1.5x; the document bubble's inline player plays too.
    auto& voices = chat::VoiceMessageManager::instance();
    test::runTask(voices.setPlaybackSpeed(1.5));
    test::runTask(chat::AudioPlayback::instance().playMessage(support() + "/voice_messages/note.wav", noteId));
    ASSERT_TRUE(test::waitUntil([&] { return voices.positionMs() >= 3000; }, 15000)) << voices.positionMs();
    shoot("voice-bubble-playing", window);

    // The audio document takes over the media session: the voice note stops.
    test::runTask(chat::AudioDocumentPlaybackManager::instance().play(songId, "Chorprobe.wav", songPath));
    ASSERT_TRUE(test::waitUntil([] { return chat::AudioDocumentPlaybackManager::instance().state().positionMs >= 2000; }, 15000));
    EXPECT_EQ(voices.currentMessageId(), std::nullopt);
    test::runTask(chat::AudioPlayback::instance().playMessage(support() + "/voice_messages/note.wav", noteId));
    ASSERT_TRUE(test::waitUntil([&] { return voices.positionMs() >= 1000; }, 15000));
    test::runTask(chat::AudioDocumentPlaybackManager::instance().play(songId, "Chorprobe.wav", songPath));
    ASSERT_TRUE(test::waitUntil([] { return chat::AudioDocumentPlaybackManager::instance().state().positionMs >= 1000; }, 15000));
    shoot("document-bubble-mini-player", window);

    // The desktop's media keys: a D-Bus call from another process pauses the document.
    QProcess send;
    send.start("dbus-send", {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.velm", "/org/mpris/MediaPlayer2",
                             "org.mpris.MediaPlayer2.Player.Pause"});
    ASSERT_TRUE(test::waitUntil([&] { return send.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(send.exitCode(), 0) << send.readAllStandardError().toStdString();
    EXPECT_TRUE(test::waitUntil(
        [] { return chat::AudioDocumentPlaybackManager::instance().state().status == chat::AudioDocStatus::paused; }, 5000));
    shoot("mini-player-paused-from-dbus", window);
    test::runTask(chat::AudioDocumentPlaybackManager::instance().stop());

    // The same for a voice note: its playback state (bubble and bar) turns paused.
    test::runTask(chat::AudioPlayback::instance().playMessage(support() + "/voice_messages/note.wav", noteId));
    ASSERT_TRUE(test::waitUntil([&] { return voices.isPlaying() && voices.positionMs() >= 500; }, 15000));
    QProcess pause;
    pause.start("dbus-send", {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.velm", "/org/mpris/MediaPlayer2",
                              "org.mpris.MediaPlayer2.Player.PlayPause"});
    ASSERT_TRUE(test::waitUntil([&] { return pause.state() == QProcess::NotRunning; }, 10000));
    EXPECT_TRUE(test::waitUntil(
        [] { return chat::AudioPlayback::instance().state().status == chat::AudioPlaybackStatus::paused; }, 5000));
    EXPECT_TRUE(test::waitUntil([&] { return !voices.isPlaying(); }, 5000));
    test::runTask(voices.stop());
}

}  // namespace
}  // namespace velm::app
