#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_chat/services/media/media_session_bridge.h"
#include "velm_chat/services/media/voice_message_manager.h"

#include "tests/velm_chat/services/data/data_service_fixture.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::AudioDocStatus;
using chat::AudioProcessing;

class AudioDocumentSessionTest : public DataServiceTest {
protected:
    AudioDocumentSessionTest() {
        engines = FakeAudioEngine::install();
        docs().resetForTests();
        voices().resetForTests();
    }
    ~AudioDocumentSessionTest() override {
        docs().resetForTests();
        voices().resetForTests();
        chat::AudioEngine::setFactory(nullptr);
    }
    static chat::AudioDocumentPlaybackManager& docs() { return chat::AudioDocumentPlaybackManager::instance(); }
    static chat::VoiceMessageManager& voices() { return chat::VoiceMessageManager::instance(); }
    QString file(const QString& name) {
        QFile f(dirs.file(name));
        f.open(QIODevice::WriteOnly);
        f.write("audio");
        return f.fileName();
    }
    FakeAudioEngine* engine() { return engines->made.empty() ? nullptr : engines->made.back(); }
    std::shared_ptr<FakeAudioEngine::Log> engines;
};

TEST_F(AudioDocumentSessionTest, TogglesSeeksCyclesAndReleasesAfterFiveMinutesInPause) {
    const QString path = file("talk.m4a");
    run(docs().toggle("d1", "talk.m4a", path));
    EXPECT_EQ(docs().state().status, AudioDocStatus::loading);
    engine()->report(true, AudioProcessing::ready);
    EXPECT_EQ(docs().state().status, AudioDocStatus::playing);
    EXPECT_EQ(docs().state().durationMs, 60000);
    run(docs().toggle("d1", "talk.m4a", path));
    EXPECT_EQ(docs().state().status, AudioDocStatus::paused);
    run(docs().toggle("d1", "talk.m4a", path));
    EXPECT_EQ(docs().state().status, AudioDocStatus::playing);
    EXPECT_EQ(engines->made.size(), 1u);

    run(docs().seekFraction(1.5));
    EXPECT_EQ(docs().state().positionMs, 60000);
    std::vector<double> rates;
    for (int i = 0; i < 4; ++i) {
        run(docs().cycleSpeed());
        rates.push_back(docs().state().rate);
    }
    EXPECT_EQ(rates, (std::vector<double>{1.5, 2.0, 0.5, 1.0}));

    run(docs().pause());
    clock.clock.advance(299000);
    run(docs().resume());
    run(docs().pause());
    clock.clock.advance(299000);
    EXPECT_EQ(docs().state().status, AudioDocStatus::paused);
    clock.clock.advance(2000);
    EXPECT_EQ(docs().state().status, AudioDocStatus::idle);
    EXPECT_EQ(docs().state().messageId, std::nullopt);
    EXPECT_TRUE(logs.contains("🎵 AUDIODOC: idle for 5m — releasing player"));
}

TEST_F(AudioDocumentSessionTest, AnotherDocumentReplacesTheFirstAndTheEndReturnsToIdle) {
    run(docs().play("d1", "a.mp3", file("a.mp3")));
    std::vector<chat::AudioDocState> seen;
    QObject::connect(&docs(), &chat::AudioDocumentPlaybackManager::stateChanged, &docs(),
                     [&seen](const chat::AudioDocState& s) { seen.push_back(s); });
    run(docs().toggle("d2", "b.mp3", file("b.mp3")));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().messageId, "d2");  // never idle in between
    EXPECT_EQ(seen.front().status, AudioDocStatus::loading);
    engine()->report(false, AudioProcessing::completed);
    clock.clock.advance(10);
    EXPECT_EQ(docs().state().status, AudioDocStatus::idle);
    QObject::disconnect(&docs(), &chat::AudioDocumentPlaybackManager::stateChanged, &docs(), nullptr);
    run(docs().seekFraction(0.5));  // no duration: nothing
    EXPECT_EQ(docs().state().positionMs, 0);
}

// A "file://" address plays its local file; the player's errors are logged, and a file that
// cannot be opened is logged with where it failed and leaves the player idle.
TEST_F(AudioDocumentSessionTest, AFileAddressPlaysItsFileAndErrorsAreLogged) {
    const QString path = file("c.mp3");
    run(docs().play("d1", "c.mp3", QUrl::fromLocalFile(path).toString()));
    EXPECT_EQ(engines->calls.value(0), "load " + path);
    EXPECT_EQ(docs().state().messageId, "d1");
    Q_EMIT engine()->errorReported(QStringLiteral("ffmpeg/audio: decoding failed"));
    EXPECT_TRUE(logs.contains("🎵 AUDIODOC: libmpv ERROR: ffmpeg/audio: decoding failed"));

    engines->failLoad = true;
    run(docs().play("d2", "x.mp3", file("x.mp3")));
    EXPECT_EQ(docs().state().status, AudioDocStatus::idle);
    EXPECT_EQ(docs().state().messageId, std::nullopt);
    // The message, a line break, then the frames.
    EXPECT_TRUE(logs.contains("🎵 AUDIODOC: open FAILED: unreadable\\n#0 ")) << logs.lines().join('\n').toStdString();
}

class MediaSessionBridgeTest : public AudioDocumentSessionTest {
protected:
    MediaSessionBridgeTest() {
        bridge.registerSources({&voiceSource, &docSource});
        QObject::connect(&bridge, &chat::MediaSessionBridge::published, &bridge,
                         [this](const std::optional<chat::MediaPlaybackSnapshot>& s) { published.push_back(s); });
    }
    chat::VoiceMediaSource voiceSource{voices()};
    chat::AudioDocMediaSource docSource{docs()};
    chat::MediaSessionBridge bridge;
    std::vector<std::optional<chat::MediaPlaybackSnapshot>> published;
};

TEST_F(MediaSessionBridgeTest, OneSourceIsActiveAndTheOtherIsStoppedOnHandOver) {
    auto voice = message(1);
    voice.type = QStringLiteral("voice");
    db().insert(voice);
    run(voices().playMessage(testId('m', 1), file("v.m4a")));
    engine()->report(true, AudioProcessing::ready);
    ASSERT_TRUE(bridge.activeSnapshot());
    EXPECT_EQ(bridge.activeSnapshot()->kind, chat::MediaSourceKind::voice);

    run(docs().play("d1", "a.mp3", file("a.mp3")));
    clock.clock.advance(10);
    EXPECT_EQ(voices().currentMessageId(), std::nullopt);
    EXPECT_EQ(bridge.activeSnapshot()->kind, chat::MediaSourceKind::audioDocument);
    EXPECT_TRUE(logs.contains("MEDIA_SESSION: audioDocument took over from voice — stopping previous"));

    run(voices().playMessage(testId('m', 1), file("v.m4a")));
    engine()->report(true, AudioProcessing::ready);
    clock.clock.advance(10);
    EXPECT_EQ(docs().state().status, AudioDocStatus::idle);
    EXPECT_EQ(bridge.activeSnapshot()->kind, chat::MediaSourceKind::voice);

    // Pause through the bridge reaches the active player.
    run(bridge.pause());
    EXPECT_FALSE(voices().isPlaying());
    run(voices().stop());
    EXPECT_FALSE(bridge.activeSnapshot());
    EXPECT_FALSE(published.back().has_value());
    run(bridge.pause());  // nothing active: nothing happens
}

TEST_F(MediaSessionBridgeTest, APlayingItemIsRepublishedOnlyOnAJumpAgainstItsExpectedProgress) {
    run(docs().play("d1", "a.mp3", file("a.mp3")));
    engine()->report(true, AudioProcessing::ready);
    const size_t before = published.size();
    clock.clock.advance(1000);
    Q_EMIT engine()->positionReported(1300);  // 300 ms ahead: kept back
    EXPECT_EQ(published.size(), before);
    Q_EMIT engine()->positionReported(1600 + 10);  // over 500 ms ahead: published
    EXPECT_EQ(published.size(), before + 1);
    EXPECT_EQ(published.back()->positionMs, 1610);
    bridge.registerSources({});  // a second registration changes nothing
    run(docs().pause());
    EXPECT_FALSE(published.back()->playing);
}

}  // namespace
}  // namespace velm::test
