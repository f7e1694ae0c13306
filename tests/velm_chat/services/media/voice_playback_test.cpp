#include "velm_chat/providers/audio_playback_provider.h"
#include "core/completer.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/media/voice_message_service.h"
#include "velm_chat/utils/provider_memory_manager.h"

#include "tests/velm_chat/services/data/data_service_fixture.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

using chat::AudioPlaybackStatus;
using chat::AudioProcessing;
using chat::VoiceMessageStateType;
using Type = VoiceMessageStateType;

class VoicePlaybackTest : public DataServiceTest {
protected:
    VoicePlaybackTest() {
        engines = FakeAudioEngine::install();
        player().resetForTests();
        QObject::connect(&player(), &chat::VoiceMessageManager::stateChanged, &player(),
                         [this](const chat::VoiceMessageState& s) { states.push_back(s); });
    }
    ~VoicePlaybackTest() override {
        QObject::disconnect(&player(), &chat::VoiceMessageManager::stateChanged, &player(), nullptr);
        player().resetForTests();
        chat::AudioEngine::setFactory(nullptr);
    }
    static chat::VoiceMessageManager& player() { return chat::VoiceMessageManager::instance(); }

    // A voice row of `durationMs`, from `sender`, whose file exists.
    QString voice(int n, qint64 durationMs, const QString& sender = kOwnerA, std::optional<qint64> listened = {}) {
        auto m = message(n, kChat1, sender);
        m.type = QStringLiteral("voice");
        m.mediaDuration = chat::Value<qint64>::of(durationMs);
        const QString path = dirs.file(QStringLiteral("voice%1.m4a").arg(n));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("voice");
        m.mediaPath = chat::Value<QString>::of(path);
        if (listened) m.voiceLocalMaxPositionMs = chat::Value<qint64>::of(listened);
        db().insert(m);
        return path;
    }
    FakeAudioEngine* engine() { return engines->made.empty() ? nullptr : engines->made.back(); }
    std::vector<Type> types() const {
        std::vector<Type> t;
        for (const auto& s : states) t.push_back(s.type);
        return t;
    }
    chat::Message row(int n) { return *db().getMessageById(testId('m', n)); }

    std::shared_ptr<FakeAudioEngine::Log> engines;
    std::vector<chat::VoiceMessageState> states;
};

TEST_F(VoicePlaybackTest, SpeedsCycleThroughTheListAndAnUnlistedOneFallsBack) {
    std::vector<double> seen;
    for (int i = 0; i < 5; ++i) {
        run(player().cyclePlaybackSpeed());
        seen.push_back(player().speed());
    }
    EXPECT_EQ(seen, (std::vector<double>{1.5, 2.0, 0.5, 1.0, 1.5}));
    run(player().setPlaybackSpeed(1.25));
    EXPECT_EQ(player().speed(), 1.0);
    EXPECT_TRUE(logs.contains("VOICE MANAGER: Invalid speed 1.25, using 1.0"));
    EXPECT_EQ(prefs.sync.value("voice_playback_speed")->toDouble(), 1.0);
}

TEST_F(VoicePlaybackTest, PlaysAtTheGlobalSpeedFromAStartPositionAndWritesThrottledListenPositions) {
    const QString path = voice(1, 10000);
    engines->loadDuration = 10000;
    run(player().setPlaybackSpeed(2.0));
    run(player().playMessage(testId('m', 1), path, 400));
    ASSERT_NE(engine(), nullptr);
    EXPECT_EQ(engines->calls, (QStringList{"load " + path, "speed 2", "seek 400", "play"}));
    EXPECT_EQ(player().durationMs(), 10000);

    Q_EMIT engine()->positionReported(1000);
    EXPECT_EQ(row(1).voiceLocalMaxPositionMs, 1000);
    clock.clock.advance(1000);
    Q_EMIT engine()->positionReported(3000);  // inside the 2 s throttle: not written
    EXPECT_EQ(row(1).voiceLocalMaxPositionMs, 1000);
    clock.clock.advance(1500);
    Q_EMIT engine()->positionReported(5000);
    EXPECT_EQ(row(1).voiceLocalMaxPositionMs, 5000);
    EXPECT_EQ(states.back().type, Type::playing);
    EXPECT_EQ(states.back().positionMs, 5000);
}

TEST_F(VoicePlaybackTest, RefusesRemoteAndMissingFilesAndMarksAReceivedMissingFileForANewDownload) {
    run(player().playMessage(testId('m', 9), "https://host/voice.m4a"));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().error, "Voice download failed - please check connection");

    const QString peer = QStringLiteral("22222222-2222-4222-8222-222222222222");
    const QString received = voice(2, 5000, peer);
    const QString sent = voice(3, 5000);
    QFile::remove(received);
    QFile::remove(sent);
    run(player().playMessage(testId('m', 2), received));
    EXPECT_EQ(states.back().error, "Voice file not found - download may have failed");
    EXPECT_EQ(row(2).downloadStatus, "failed");
    EXPECT_EQ(row(2).downloadError, "Cached voice file missing");
    run(player().playMessage(testId('m', 3), sent));
    EXPECT_EQ(row(3).downloadStatus, std::nullopt);
    EXPECT_TRUE(engines->made.empty());

    engines->failLoad = true;
    const QString broken = voice(4, 5000);
    run(player().playMessage(testId('m', 4), broken));
    EXPECT_EQ(states.back().error, "Failed to play voice message");
    EXPECT_EQ(player().currentMessageId(), std::nullopt);
}

// A note the download left encrypted on disk is opened on demand; a decryptor that finds
// nothing and one that fails say so differently.
TEST_F(VoicePlaybackTest, AnEncryptedNoteIsDecryptedOnDemandAndEachFailureSaysWhy) {
    const QString plain = voice(1, 10000);
    const QString sealed = dirs.file("voice1.m4a.enc");
    struct Case {
        const char* name;
        std::function<QCoro::Task<std::optional<QString>>(QString, QString)> decryptor;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"opened", [plain](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return plain; }, std::nullopt},
        {"nothing", [](QString, QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
         QString("Decryption failed")},
        {"throws",
         [](QString, QString) -> QCoro::Task<std::optional<QString>> {
             throw std::runtime_error("bad tag");
             co_return std::nullopt;
         },
         QString("Decryption error: bad tag")},
        {"none installed", nullptr, QString("Decryption error: no decryptor for encrypted voice files is installed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player().resetForTests();
        engines->calls.clear();
        states.clear();
        player().setOnDemandDecryptor(c.decryptor);
        run(player().playMessage(testId('m', 1), sealed));
        if (!c.error) {
            EXPECT_EQ(engines->calls.value(0), "load " + plain);
            EXPECT_EQ(player().currentMessageId(), testId('m', 1));
            continue;
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().type, Type::error);
        EXPECT_EQ(states.back().error, c.error);
        EXPECT_TRUE(engines->calls.isEmpty()) << "nothing reaches the player";
    }
    player().setOnDemandDecryptor(nullptr);
}

// A stop (the sign-out stops playback too) or another play while a note is still being
// decrypted wins: the decrypted note does not start afterwards.
TEST_F(VoicePlaybackTest, AStopOrAnotherPlayDuringTheDecryptionWins) {
    const QString opened = voice(1, 10000);
    const QString other = voice(2, 10000);
    const QString sealed = dirs.file("voice1.m4a.enc");
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stop" : "another play");
        player().resetForTests();
        engines->calls.clear();
        auto gate = std::make_shared<core::Completer<std::optional<QString>>>();
        player().setOnDemandDecryptor([gate](QString, QString) -> QCoro::Task<std::optional<QString>> {
            const std::optional<QString> path = co_await gate->wait();
            co_return path;
        });
        auto playing = player().playMessage(testId('m', 1), sealed);
        if (stopped) run(player().stop());
        else run(player().playMessage(testId('m', 2), other));
        gate->complete(opened);
        run(std::move(playing));
        EXPECT_FALSE(engines->calls.contains("load " + opened));
        EXPECT_EQ(player().currentMessageId(), stopped ? std::nullopt : std::optional<QString>(testId('m', 2)));
    }
    player().setOnDemandDecryptor(nullptr);
}

// A player that refuses a pause or a seek is let go: the note stops and a new play works.
TEST_F(VoicePlaybackTest, AFailedPauseOrSeekStopsThePlayer) {
    const QString path = voice(1, 10000);
    for (bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "seek" : "pause");
        engines->failPause = !seek;
        engines->failSeek = seek;
        run(player().playMessage(testId('m', 1), path));
        ASSERT_TRUE(player().isPlaying());
        states.clear();
        if (seek) run(player().seekTo(3000));
        else run(player().pause());
        EXPECT_EQ(player().currentMessageId(), std::nullopt);
        EXPECT_FALSE(player().isPlaying());
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().type, Type::stopped);
        EXPECT_TRUE(logs.contains(seek ? "VOICE MANAGER: Error seeking: seek refused" : "VOICE MANAGER: Error pausing: pause refused"));
    }
    engines->failPause = engines->failSeek = false;
    run(player().playMessage(testId('m', 1), path));
    EXPECT_TRUE(player().isPlaying());
}

TEST_F(VoicePlaybackTest, APausedNoteSuppressesAnEngineResume) {
    const QString path = voice(1, 10000);
    run(player().playMessage(testId('m', 1), path));
    run(player().pause());
    engines->calls.clear();
    engine()->report(true, AudioProcessing::ready);
    EXPECT_EQ(engines->calls, QStringList{"pause"});
    EXPECT_EQ(states.back().type, Type::paused);
    EXPECT_TRUE(logs.contains("Suppressing engine-initiated resume (user intent=paused)"));
    EXPECT_TRUE(player().isMessagePaused(testId('m', 1)));
}

TEST_F(VoicePlaybackTest, TheEndMarksTheNoteFullyPlayedAndAnnouncesTheNextOne) {
    const QString first = voice(1, 10000);
    voice(2, 10000);
    QString askedFor;
    player().setGetNextVoiceMessageCallback([&askedFor](QString finished) -> QCoro::Task<std::optional<QString>> {
        askedFor = finished;
        co_return testId('m', 2);
    });
    run(player().playMessage(testId('m', 1), first));
    states.clear();
    engine()->report(false, AudioProcessing::completed);
    clock.clock.advance(10);
    EXPECT_EQ(askedFor, testId('m', 1));
    EXPECT_EQ(types(), (std::vector<Type>{Type::stopped, Type::autoPlayNext}));
    EXPECT_EQ(states.back().nextMessageId, testId('m', 2));
    EXPECT_TRUE(row(1).voiceLocalFullyPlayed);
    EXPECT_EQ(row(1).voiceLocalMaxPositionMs, 10000);

    // Without a next note the end publishes completed.
    player().setGetNextVoiceMessageCallback(nullptr);
    run(player().playMessage(testId('m', 2), dirs.file("voice2.m4a")));
    states.clear();
    engine()->report(false, AudioProcessing::completed);
    clock.clock.advance(10);
    EXPECT_EQ(types(), (std::vector<Type>{Type::stopped, Type::completed}));
}

class AudioPlaybackStateTest : public VoicePlaybackTest {
protected:
    chat::AudioPlayback playback;
    const chat::AudioPlaybackState& state() { return playback.state(); }
    void settle() { clock.clock.advance(20); }
};

TEST_F(AudioPlaybackStateTest, StartsFromTheStoredListenPositionUnlessNearTheEdges) {
    struct Case {
        std::optional<qint64> listened;
        std::optional<qint64> start;
    };
    for (const Case& c : {Case{400, {}}, Case{3000, 3000}, Case{9600, {}}, Case{{}, {}}})
        EXPECT_EQ(chat::AudioPlayback::startPositionFor(c.listened, 10000), c.start) << c.listened.value_or(-1);
    const QString path = voice(1, 10000, kOwnerA, 3000);
    run(playback.playMessage(path, testId('m', 1)));
    EXPECT_TRUE(engines->calls.contains("seek 3000"));
}

TEST_F(AudioPlaybackStateTest, TogglesPauseResumeAndHoldsAPauseAgainstLatePlayingReports) {
    const QString path = voice(1, 10000);
    run(playback.togglePlayback(path, testId('m', 1)));
    settle();
    EXPECT_EQ(state().status, AudioPlaybackStatus::playing);
    run(playback.togglePlayback(path, testId('m', 1)));
    EXPECT_EQ(state().status, AudioPlaybackStatus::paused);
    // A position report queued before the pause does not turn the state back to playing.
    Q_EMIT engine()->durationReported(10000);
    settle();
    EXPECT_EQ(state().status, AudioPlaybackStatus::paused);
    run(playback.togglePlayback(path, testId('m', 1)));
    EXPECT_EQ(state().status, AudioPlaybackStatus::playing);
    EXPECT_EQ(engines->made.size(), 1u);  // resumed, not reloaded
    run(playback.stop());
    settle();
    EXPECT_EQ(state(), chat::AudioPlaybackState{});
}

TEST_F(AudioPlaybackStateTest, AStoppedReportOfAnotherNoteLeavesTheStateAndAutoPlayNextResetsItself) {
    const QString path = voice(1, 10000);
    run(playback.playMessage(path, testId('m', 1)));
    settle();
    Q_EMIT player().stateChanged({testId('m', 7), Type::stopped, 0, 0, {}, {}});
    settle();
    EXPECT_EQ(state().messageId, testId('m', 1));
    Q_EMIT player().stateChanged({testId('m', 1), Type::autoPlayNext, {}, {}, {}, testId('m', 2)});
    settle();
    EXPECT_EQ(state().status, AudioPlaybackStatus::autoPlayNext);
    EXPECT_EQ(state().nextMessageId, testId('m', 2));
    clock.clock.advance(150);
    EXPECT_EQ(state().status, AudioPlaybackStatus::idle);
    EXPECT_EQ(chat::AudioPlaybackState{}.progress(), 0.0);
}

TEST_F(VoicePlaybackTest, ThePlaybackAndSpeedStatesAreKnownToTheProviderRegistryWhileTheyLive) {
    chat::ProviderMemoryManager& memory = chat::ProviderMemoryManager::instance();
    const QStringList keys{QStringLiteral("audio_playback"), QStringLiteral("playback_speed")};
    const auto registered = [&] {
        // Idle keys are the ones registered over 30 minutes ago.
        clock.clock.advance(chat::ProviderMemoryManager::kIdleAgeMs + 1);
        QStringList found;
        for (const QString& k : memory.getProvidersForCleanup())
            if (keys.contains(k)) found << k;
        found.sort();
        return found;
    };
    {
        chat::AudioPlayback playback;
        chat::CurrentPlaybackSpeed speed;
        EXPECT_EQ(registered(), keys);
    }
    EXPECT_EQ(registered(), QStringList{});
}

const QString kVoiceFolderCreated = QStringLiteral("VOICE SERVICE: Created voice message directory");
const QString kVoiceServiceReady = QStringLiteral("VOICE SERVICE: Initialized successfully with hybrid architecture");

TEST(VoiceMessageService, MakesTheFolderOnceAndTellsSoOnlyTheFirstTime) {
    TempDir dir;
    LogCapture logs;
    chat::VoiceMessageService service;
    runTask(service.initialize());
    const QString folder = QDir(dir.folders()->applicationSupport()).filePath(QStringLiteral("voice_messages"));
    ASSERT_EQ(service.folder(), folder);
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(logs.texts().filter(QStringLiteral("VOICE SERVICE")), (QStringList{kVoiceFolderCreated, kVoiceServiceReady}));

    QFile kept(folder + QStringLiteral("/voice_1.wav"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    logs.reset();
    runTask(service.initialize());
    EXPECT_TRUE(QFile::exists(kept.fileName()));
    EXPECT_EQ(logs.texts().filter(QStringLiteral("VOICE SERVICE")), (QStringList{kVoiceServiceReady}));
}

TEST(VoiceMessageService, AFolderThatCannotBeMadeIsLoggedAndNotPassedOn) {
    TempDir dir;
    LogCapture logs;
    // A plain file where the folder should be.
    const QString folder = QDir(dir.folders()->applicationSupport()).filePath(QStringLiteral("voice_messages"));
    QDir().mkpath(dir.folders()->applicationSupport());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    chat::VoiceMessageService service;
    runTask(service.initialize());
    EXPECT_FALSE(QFileInfo(folder).isDir());
    const std::vector<LogEntry> entries = logs.entries();
    const auto failed = std::find_if(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.text.startsWith(QStringLiteral("VOICE SERVICE: Initialization failed: "));
    });
    ASSERT_NE(failed, entries.end());
    EXPECT_EQ(failed->level, QStringLiteral("ERROR"));
}

}  // namespace
}  // namespace velm::test
