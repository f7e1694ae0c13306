/*
 * Drives the voice recording button and the drafts that paused recordings leave, through a
 * composer joined to a recorder under a fake clock. A press starts a recording, moves cancel or
 * lock it, and a release, a locked send or a pause ends it. The tests then look at the captured
 * sends, the account's files and the stored drafts. Recorded time passes when a test advances the
 * clock, and a test settles after a recording ends before it reads what the stop left behind.
 */
#include "platform/app_folders.h"
#include "core/async.h"
#include "platform/audio_recorder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/providers/message_input.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/media/voice_recording_service.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/voice_draft_player.h"
#include "velm_rodavuz/screens/chat/composer/voice_record_button.h"
#include "platform/preferences.h"
#include "platform/screen_wake_lock.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/voice_draft_service.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/widgets/swipe_to_reply.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

const chat::AccountId kAda(QStringLiteral("11111111-1111-4111-8111-111111111111"));

// The arguments of one call to the composer's send callback, kept so that a test can count the
// sends and check them.
struct Sent {
    QString path;
    QString duration;
    QList<double> waveform;
};

// A button over a generated audio input on the fake clock, 1000 pixels wide.
struct Bench {
    // The order of the members matters. The clock, folder, preferences and account come first and
    // are destroyed last, while the composer at the end goes before the state, snack bar host and
    // recorder it was given.
    test::FakeClockScope clock;
    test::TempDir dir;
    test::PreferencesScope prefs;
    test::SignedInScope signedIn{kAda.owner()};
    platform::GeneratedAudioRecorder input;
    chat::VoiceRecordingService recorder;
    SnackBarHost snacks;
    std::vector<Sent> sent;
    // The chat screen's composer state, made anew with each opening as the screen's is.
    std::unique_ptr<chat::MessageInput> composerState;
    std::unique_ptr<ComposerVoice> voice;

    // Over the generated microphone, or the one given.
    explicit Bench(platform::AudioRecorder* microphone = nullptr) : recorder(microphone ? microphone : &input) {
        // The draft store needs its account before a conversation opens, because opening one is
        // what looks up its draft.
        VoiceDraftService::instance().init(kAda);
        open();
    }
    ~Bench() {
        // The composer goes first, and what it left pending then runs while the clock and the
        // folder still exist. Clearing the account afterwards keeps the shared draft service from
        // carrying it into the next test.
        voice.reset();
        settle();
        VoiceDraftService::instance().init(std::nullopt);
    }
    void open(std::optional<QString> conversation = QStringLiteral("c1")) {
        // The old composer works on the old state, so it has to go before that state is replaced.
        voice.reset();
        composerState = std::make_unique<chat::MessageInput>(platform::ScreenWakeLock::instance());
        voice = std::make_unique<ComposerVoice>(
            *composerState,
            [this](const QString& p, const QString& d, const QList<double>& w) { sent.push_back({p, d, w}); }, &snacks,
            &recorder);
        // Cancelling is measured against half of this width, so the limit in these tests is a
        // slide of 500.
        voice->button().setScreenWidth(1000);
        voice->setConversationId(conversation);
    }
    VoiceRecordButton& button() { return voice->button(); }
    // Recorded for ms, locked and paused: the draft bar shows.
    void pausedDraft(qint64 ms) {
        press();
        // The press was at height 700, so this is a rise of 100, past the 80 that locks. The
        // locked pause that follows depends on it.
        button().pointerMove(900, 600);
        hold(ms);
        voice->lockedPause();
        settle();
    }
    // Call this once a recording has been told to end, since the 200 ms would count towards one
    // still running. It is longer than the 100 ms the slow microphone below takes to stop, and
    // draining the events then lets the queued work finish.
    void settle() {
        clock.clock.advance(200);
        test::drainEvents();
    }
    QStringList files() const {
        // The account's owner id is part of the path, so the list holds this account's recordings
        // and nothing from the temporary folder's other files.
        return QDir(platform::AppFolders::instance().applicationSupport() + "/accounts/" + kAda.owner() + "/voice_messages")
            .entryList(QDir::Files);
    }
    // The moves in the tests are measured from this point: a smaller x is a slide to the left and
    // a smaller y is a rise.
    void press() { button().pointerDown(900, 700); }
    void hold(qint64 ms) { clock.clock.advance(ms); }
};

TEST(VoiceRecordButton, APressUnderOneSecondSendsNothingAndDeletesTheFile) {
    Bench b;
    b.press();
    EXPECT_TRUE(b.button().isRecording());
    EXPECT_TRUE(b.voice->isRecording());
    // The file exists from the press on, so a recording that turns out too short has to be
    // deleted, not merely left unsent.
    EXPECT_EQ(b.files().size(), 1);
    b.hold(900);
    b.button().pointerUp();
    b.settle();
    EXPECT_TRUE(b.sent.empty());
    EXPECT_TRUE(b.files().isEmpty());
    EXPECT_FALSE(b.button().isRecording());
    EXPECT_FALSE(b.voice->isRecording());
}

TEST(VoiceRecordButton, OneToTwoSecondsReadsOneSecond) {
    for (const qint64 ms : {1000, 1500, 1900}) {
        // A new bench for each length keeps the count of sends at one.
        Bench b;
        b.press();
        b.hold(ms);
        b.button().pointerUp();
        b.settle();
        ASSERT_EQ(b.sent.size(), 1u) << ms;
        // The length is cut down to whole seconds, not rounded: 1900 ms still reads 0:01.
        EXPECT_EQ(b.sent[0].duration, "0:01") << ms;
        EXPECT_TRUE(QFile::exists(b.sent[0].path));
        // One level is taken every 100 ms, so 1900 ms gives 19 values.
        EXPECT_EQ(b.sent[0].waveform.size(), int(ms / 100));
        // Writing a value with two decimals and reading it back must not change it, which shows
        // the levels were already rounded to two places.
        for (double v : b.sent[0].waveform) EXPECT_EQ(v, QString::number(v, 'f', 2).toDouble());
    }
    EXPECT_EQ(VoiceRecordButton::formatDuration(std::chrono::seconds(59)), "0:59");
    EXPECT_EQ(VoiceRecordButton::formatDuration(std::chrono::seconds(60)), "1:00");
    // Minutes are not carried over into hours.
    EXPECT_EQ(VoiceRecordButton::formatDuration(std::chrono::minutes(75)), "75:00");
}

// A voice note that plays when the user starts recording stops, so it is not recorded.
TEST(VoiceRecordButton, StartingARecordingStopsAPlayingVoiceNote) {
    auto engines = test::FakeAudioEngine::install();
    chat::VoiceMessageManager& player = chat::VoiceMessageManager::instance();
    // The manager is one shared instance. It is reset before the test so that no earlier note or
    // engine is left in it, and again at the end before the fake factory is taken away.
    player.resetForTests();
    {
        Bench b;
        const QString note = b.dir.file("note.m4a");
        QFile f(note);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("voice");
        f.close();
        test::runTask(player.playMessage(QStringLiteral("m1"), note));
        ASSERT_TRUE(player.isPlaying());
        b.press();
        // There is no settle between the press and these checks: the press itself has to stop the
        // note, or its first moments would be in the recording.
        EXPECT_FALSE(player.isPlaying());
        EXPECT_EQ(player.currentMessageId(), std::nullopt);
        EXPECT_EQ(engines->calls.back(), "stop");
        EXPECT_TRUE(b.button().isRecording());
        b.hold(1500);
        b.button().pointerUp();
        b.settle();
        EXPECT_EQ(b.sent.size(), 1u);
    }
    player.resetForTests();
    chat::AudioEngine::setFactory(nullptr);
}

TEST(VoiceRecordButton, SlidingLeftPastHalfTheScreenCancelsAtOnce) {
    Bench b;
    b.press();
    b.hold(1500);
    b.button().pointerMove(900 - 500, 700);  // exactly half: still recording
    EXPECT_TRUE(b.button().isRecording());
    EXPECT_FALSE(b.button().inCancelZone());
    EXPECT_EQ(b.button().slideText(), "Slide to cancel");
    // One pixel past the limit of 500 is enough, and the recording ends during the move without
    // waiting for the finger to lift.
    b.button().pointerMove(900 - 501, 700);
    EXPECT_FALSE(b.button().isRecording());
    b.settle();
    EXPECT_TRUE(b.files().isEmpty());
    // The sliding finger cannot start another recording before it is lifted.
    b.press();
    EXPECT_FALSE(b.button().isRecording());
    // This release ends the cancelled gesture. It sends nothing, and after it the next press
    // records again.
    b.button().pointerUp();
    b.settle();
    EXPECT_TRUE(b.sent.empty());
    b.press();
    EXPECT_TRUE(b.button().isRecording());
}

TEST(VoiceRecordButton, RisingMoreThan80LocksAndTheLockedControlsSend) {
    Bench b;
    b.press();
    // The limit itself does not count: a rise of 80 leaves the button unlocked, and 81 locks it.
    b.button().pointerMove(900, 700 - 80);
    EXPECT_FALSE(b.button().isLocked());
    b.button().pointerMove(900, 700 - 81);
    EXPECT_TRUE(b.button().isLocked());
    EXPECT_TRUE(b.voice->isLocked());
    b.button().pointerUp();  // hands free: it goes on
    b.button().pointerMove(0, 700);  // moves after the lock are ignored
    b.hold(3000);
    EXPECT_TRUE(b.button().isRecording());
    // The locked bar pads its minutes to two digits, while the duration that is sent for the same
    // three seconds reads 0:03.
    EXPECT_EQ(b.voice->lockedElapsedText(), "00:03");
    b.voice->lockedSend();
    b.settle();
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].duration, "0:03");
    EXPECT_FALSE(b.voice->isLocked());
}

TEST(VoiceRecordButton, AMoveBothLeftAndUpCancels) {
    Bench b;
    b.press();
    // Both limits are passed in one move, 600 to the left against 500 and 200 up against 80. The
    // cancel has to win, or an abandoned recording would go on hands free.
    b.button().pointerMove(900 - 600, 700 - 200);
    EXPECT_FALSE(b.button().isRecording());
    EXPECT_FALSE(b.button().isLocked());
    b.button().pointerUp();
    b.settle();
    EXPECT_TRUE(b.files().isEmpty());
    EXPECT_TRUE(b.sent.empty());
}

TEST(VoiceDrafts, APausedRecordingSurvivesARestartAndSends) {
    Bench b;
    b.pausedDraft(2000);
    ASSERT_TRUE(b.voice->hasDraft());
    EXPECT_EQ(b.voice->draftDurationText(), "0:02");
    // At one level for each 100 ms, 2000 ms gives 20.
    EXPECT_EQ(b.voice->draftWaveform().size(), 20);
    const QString key = VoiceDraftService::keyFor(kAda, "c1");
    EXPECT_TRUE(platform::Preferences::instance().getString(key).has_value());

    // A restart: the store is read again and the conversation opened anew.
    b.voice.reset();
    // Setting no account first makes the service let go of what it holds, so the draft found
    // afterwards must have come from the preferences.
    VoiceDraftService::instance().init(std::nullopt);
    VoiceDraftService::instance().init(kAda);
    b.open();
    ASSERT_TRUE(b.voice->hasDraft());
    EXPECT_EQ(b.voice->draftDurationMs(), 2000);
    // Read the path before sending, because the draft is gone from the composer afterwards.
    const QString path = b.voice->draftPath();
    b.voice->sendDraft();
    // A draft's file is already finished, so the send arrives within the call and no settle is
    // needed.
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].path, path);
    EXPECT_EQ(b.sent[0].duration, "0:02");
    EXPECT_FALSE(b.voice->hasDraft());
    EXPECT_TRUE(QFile::exists(path));  // the voice note owns it now
    EXPECT_FALSE(platform::Preferences::instance().getString(key).has_value());
}

TEST(VoiceDrafts, DeleteStaleAndShortDrafts) {
    Bench b;
    // Deleting removes the file and the stored entry.
    b.press();
    b.button().pointerMove(900, 600);
    b.hold(1500);
    b.voice->lockedPause();
    b.settle();
    ASSERT_TRUE(b.voice->hasDraft());
    const QString path = b.voice->draftPath();
    b.voice->deleteDraft();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(VoiceDraftService::instance().getDraft("c1"));

    // A draft whose file went is dropped when its conversation opens.
    const QString gone = b.dir.file("voice_messages/voice_gone.wav");
    VoiceDraftService::instance().saveDraft("c2", chat::VoiceDraft{gone, 4000, {}});
    b.open("c2");
    EXPECT_FALSE(b.voice->hasDraft());
    EXPECT_FALSE(platform::Preferences::instance().getString(VoiceDraftService::keyFor(kAda, "c2")).has_value());

    // A pause with under a second in the file: no draft, "Recording interrupted".
    b.open("c3");
    b.press();
    b.button().pointerMove(900, 600);
    // Half a second is under the one second a recording must reach, so the pause has nothing worth
    // keeping and its file is removed too.
    b.hold(500);
    b.voice->lockedPause();
    b.settle();
    EXPECT_FALSE(b.voice->hasDraft());
    // On an empty list value(0) gives an empty string, so a missing notice fails the check instead
    // of reading past the end.
    EXPECT_EQ(b.snacks.shown().value(0), "Recording interrupted");
    EXPECT_TRUE(b.files().isEmpty());
}

// The draft bar's own player: play, the time left, a seek from the waveform, the end going
// back to the start; a new draft gets a new player, and a file that does not open leaves
// play off with the stored length.
TEST(VoiceDrafts, TheDraftBarPlaysSeeksAndComesBackToItsStart) {
    auto engines = test::FakeAudioEngine::install();
    // This differs from the 2000 ms recorded below on purpose of the checks: a time of 0:10 can
    // come from the engine alone, not from the stored draft.
    engines->loadDuration = 10000;
    {
        Bench b;
        auto draft = [&b](qint64 ms) {
            b.press();
            b.button().pointerMove(900, 600);
            b.hold(ms);
            b.voice->lockedPause();
            b.settle();
        };
        draft(2000);
        VoiceDraftPlayer* player = b.voice->draftPlayer();
        ASSERT_TRUE(player);
        ASSERT_TRUE(player->loaded());
        EXPECT_EQ(player->durationMs(), 10000) << "the length the player reports";
        EXPECT_EQ(player->timeText(), "0:10");
        // The engine made last belongs to the player just created for the draft.
        test::FakeAudioEngine* engine = engines->made.back();

        player->toggle();
        // A toggle just sends a request to the engine. The player's state follows what the engine
        // reports back, so the test has to send that report itself.
        engine->report(true, chat::AudioProcessing::ready);
        EXPECT_TRUE(player->playing());
        // At 2500 of 10000 ms, 7500 ms are left, which is cut down to 0:07, and the progress is
        // 0.25.
        Q_EMIT engine->positionReported(2500);
        EXPECT_EQ(player->timeText(), "0:07");
        EXPECT_DOUBLE_EQ(player->progress(), 0.25);
        // Half of 10000 ms is 5000. The time shown changes at once, without a position report from
        // the engine.
        player->seek(0.5);
        EXPECT_EQ(engines->calls.back(), "seek 5000");
        EXPECT_EQ(player->timeText(), "0:05");
        player->toggle();
        EXPECT_EQ(engines->calls.back(), "pause");
        engine->report(false, chat::AudioProcessing::ready);
        EXPECT_FALSE(player->playing());
        EXPECT_EQ(player->timeText(), "0:05") << "paused midway shows the time left";

        player->toggle();
        // At the end the player pauses before it seeks to 0. The full length shows again, and the
        // next toggle starts from the beginning.
        engine->report(false, chat::AudioProcessing::completed);
        EXPECT_FALSE(player->playing());
        EXPECT_EQ(engines->calls.mid(engines->calls.size() - 2), QStringList({"pause", "seek 0"}));
        EXPECT_EQ(player->timeText(), "0:10");
        EXPECT_EQ(player->progress(), 0);
        player->toggle();
        EXPECT_EQ(engines->calls.back(), "play");

        // Deleting the draft also drops its player, so the pointer held here must not be used
        // until it is fetched again.
        b.voice->deleteDraft();
        EXPECT_EQ(b.voice->draftPlayer(), nullptr);
        b.settle();

        engines->failLoad = true;
        b.open(QStringLiteral("c4"));
        draft(1500);
        player = b.voice->draftPlayer();
        ASSERT_TRUE(player);
        EXPECT_FALSE(player->loaded());
        // Counting the engine calls before and after shows that neither the toggle nor the seek
        // reaches an engine that failed to load.
        const int calls = int(engines->calls.size());
        player->toggle();
        player->seek(0.5);
        EXPECT_EQ(int(engines->calls.size()), calls) << "play stays off";
        // With no length from an engine, the time comes from the stored 1500 ms, cut down to 0:01.
        EXPECT_EQ(player->timeText(), "0:01");
        EXPECT_TRUE(b.voice->hasDraft()) << "it can still be sent or deleted";
    }
    chat::AudioEngine::setFactory(nullptr);
}

// Dragged along, the draft bar's waveform holds swipe-to-reply back while the played bars
// follow the pointer, and seeks once where the drag ends.
TEST(VoiceDrafts, DraggingTheDraftBarsWaveformScrubsAndSeeksWhereItEnds) {
    auto engines = test::FakeAudioEngine::install();
    engines->loadDuration = 10000;
    {
        Bench b;
        b.pausedDraft(2000);
        ASSERT_TRUE(b.voice->draftPlayer() && b.voice->draftPlayer()->loaded());
        test::QtWarningCapture warnings;
        // Installed before the view is built, so that warnings from loading the QML are caught as
        // well as those from the drag.
        warnings.install();
        ThemeColors colors;
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(
            engine, window,
            "import QtQuick\n"
            "Item {\n"
            "    id: frame\n"
            "    required property QtObject voice\n"
            "    required property QtObject colors\n"
            "    VoiceDraftBar { width: parent.width; voice: frame.voice; colors: frame.colors }\n"
            "}\n",
            {{"voice", QVariant::fromValue<QObject*>(b.voice.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(480, 60));
        ASSERT_TRUE(view);
        auto* wave = view->findChild<QQuickItem*>(QStringLiteral("draftWaveform"));
        ASSERT_TRUE(wave);
        // Turns a share of the waveform's width into a window point at half its height, rounded to
        // whole pixels.
        const auto at = [wave](double fraction) {
            return wave->mapToScene(QPointF(wave->width() * fraction, wave->height() / 2)).toPoint();
        };
        // Gives the target of the latest engine call if that was a seek, and -1 otherwise, so a
        // different last call fails the checks below.
        const auto seekMs = [&engines]() {
            const QString last = engines->calls.back();
            return last.startsWith("seek ") ? last.mid(5).toInt() : -1;
        };
        QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, at(0.2));
        // 0.2 of 10000 ms is 2000. The margin of 60 ms allows for the point being rounded to a
        // whole pixel.
        EXPECT_NEAR(seekMs(), 2000, 60) << "the press seeks at once";
        const int pressed = seekMs();
        // Six steps of 0.1 carry the pointer from 0.2 to 0.8.
        for (int step = 1; step <= 6; ++step) QTest::mouseMove(&window, at(0.2 + 0.1 * step));
        EXPECT_TRUE(SwipeToReply::voiceWaveformDragging()) << "swipe-to-reply waits while dragging";
        EXPECT_NEAR(wave->property("effectiveProgress").toDouble(), 0.8, 0.01) << "the bars follow the pointer";
        EXPECT_EQ(seekMs(), pressed) << "no seek on every move";
        QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, at(0.8));
        EXPECT_NEAR(seekMs(), 8000, 60) << "one seek where the drag ends";
        EXPECT_FALSE(SwipeToReply::voiceWaveformDragging());
        EXPECT_NEAR(b.voice->draftPlayer()->progress(), 0.8, 0.01);
        EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
        warnings.restore();
    }
    chat::AudioEngine::setFactory(nullptr);
}

TEST(VoiceDrafts, TheSystemPausingARecordingKeepsItOnce) {
    Bench b;
    b.press();
    b.hold(1200);
    // The button is still held and was not locked, so a system pause must make a draft without any
    // of the locked controls. The second pause must not add another file or lose the draft.
    b.input.simulatePause();
    b.input.simulatePause();
    b.settle();
    EXPECT_TRUE(b.voice->hasDraft());
    EXPECT_EQ(b.files().size(), 1);
    EXPECT_TRUE(b.sent.empty());
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

TEST(VoiceDrafts, OnlyTheComposerThatRecordsKeepsTheDraft) {
    Bench b;
    std::vector<Sent> otherSent;
    chat::MessageInput otherState(platform::ScreenWakeLock::instance());
    // Both composers listen to the same recorder, so its pause reaches each of them, and just the
    // one that started the recording may act on it. Declared after the bench, this one is
    // destroyed first, before the recorder it borrows.
    ComposerVoice other(
        otherState, [&](const QString& p, const QString& d, const QList<double>& w) { otherSent.push_back({p, d, w}); },
        &b.snacks, &b.recorder);
    other.setConversationId(QStringLiteral("c9"));
    b.press();
    b.hold(1500);
    // The other composer's button is idle: a press there does not finish this recording.
    other.button().pointerDown(10, 10);
    other.button().pointerUp();
    b.input.simulatePause();
    b.settle();
    EXPECT_TRUE(b.voice->hasDraft());
    EXPECT_FALSE(other.hasDraft());
    EXPECT_FALSE(VoiceDraftService::instance().getDraft("c9"));
    EXPECT_TRUE(otherSent.empty());
}

}  // namespace
}  // namespace velm::app

namespace velm::app {
namespace {

// A microphone whose stop takes a moment, as a real one finishing its file does.
class SlowStoppingMicrophone final : public platform::AudioRecorder {
public:
    SlowStoppingMicrophone() {
        // The recorder listens to this object, not to the inner microphone, so the inner state
        // changes have to be passed on.
        connect(&inner, &AudioRecorder::stateChanged, this, [this](platform::RecorderState s) { Q_EMIT stateChanged(s); });
    }
    bool hasInputDevice() const override { return true; }
    QCoro::Task<> start(platform::RecordConfig config, QString path) override {
        co_await inner.start(std::move(config), std::move(path));
    }
    QCoro::Task<std::optional<QString>> stop() override {
        // The wait comes before the inner stop, so for 100 ms the recording is ending but not yet
        // ended. A second request can arrive in that gap.
        co_await core::sleep(100);
        const std::optional<QString> path = co_await inner.stop();
        co_return path;
    }
    double currentLevelDbfs() const override { return inner.currentLevelDbfs(); }

    platform::GeneratedAudioRecorder inner;
};

// A call that comes in while a recording runs keeps the recording as a draft, whether the
// call engine started before the composer was built or after it.
TEST(VoiceDrafts, AnIncomingCallPausesTheRecordingIntoADraft) {
    // This outer clock drives the start and disposal of the call engine. The bench brings a clock
    // scope of its own, nested inside this one.
    test::FakeClockScope time;
    auto& holder = chat::CallServiceHolder::instance();
    const auto startEngine = [&] {
        test::runTask(holder.initializeGlobalCallService([] {
            chat::CallServiceHolder::Parts parts;
            parts.signaling = std::make_unique<chat::CallSignalingService>(std::make_unique<test::FakeCallTransport>());
            chat::CallBackend backend;
            backend.currentUserId = [] { return std::optional<QString>(QStringLiteral("me")); };
            // The engine is given a bare pointer to the signaling, so both are handed over in the
            // same Parts. The test emits callChanged itself and sets up no media, which is why a
            // null peer connection will do.
            parts.engine = std::make_unique<chat::CallService>(
                parts.signaling.get(), backend,
                std::make_shared<chat::TurnCredentialsService>([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; },
                                                               std::nullopt),
                [] { return std::unique_ptr<chat::CallPeerConnection>(); });
            return parts;
        }),
                      &time.clock);
    };
    // With the engine second, the composer already exists when the call service appears, so it has
    // to notice a service that starts later.
    for (const bool engineFirst : {true, false}) {
        SCOPED_TRACE(engineFirst ? "engine before the composer" : "engine after the composer");
        if (engineFirst) startEngine();
        {
            // The bench's recorder keeps a pointer to this microphone, so it is declared first and
            // outlives the bench.
            SlowStoppingMicrophone microphone;
            Bench b(&microphone);
            if (!engineFirst) startEngine();
            b.press();
            b.hold(1500);
            chat::Call call;
            // This is the call's id. The draft looked up below is filed under the bench's default
            // conversation, whose id has the same text.
            call.id = QStringLiteral("c1");
            call.direction = chat::CallDirection::incoming;
            Q_EMIT holder.callService().callChanged(call);
            // A second event while the first one's stop is under way does nothing: no second
            // stop, which would find no recording and report it lost.
            Q_EMIT holder.callService().callChanged(call);
            // The 200 ms cover the microphone's 100 ms stop, so the draft has been stored by the
            // time it is checked.
            b.settle();
            EXPECT_TRUE(b.voice->hasDraft());
            EXPECT_TRUE(b.sent.empty());
            EXPECT_EQ(b.files().size(), 1);
            EXPECT_FALSE(b.snacks.shown().contains("Recording interrupted")) << b.snacks.shown().join(", ").toStdString();
            EXPECT_TRUE(VoiceDraftService::instance().getDraft("c1"));
        }
        // The engine is disposed of after the bench is gone, so the next round starts with no call
        // service left over from this one.
        test::runTask(holder.disposeGlobalCallService(), &time.clock);
    }
}

}  // namespace
}  // namespace velm::app
