#include "platform/audio_recorder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/models/voice_draft.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/services/media/voice_recording_service.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velm::chat {
namespace {

using test::runTask;

struct Recorder {
    test::FakeClockScope clock;
    test::TempDir dir;
    test::SignedInScope signedIn;
    platform::GeneratedAudioRecorder input;
    VoiceRecordingService service{&input};
};

TEST(VoiceRecordingService, LevelsAndFloorsFollowTheirFormulas) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double dbfs; double level; };
    for (const Case c : {Case{-10, 0.9}, {-50, 0.35}, {-100, 0.0875}, {inf, 0.05}, {-inf, 0.05}, {0, 1.0}, {-30, 0.65}})
        EXPECT_NEAR(VoiceRecordingService::levelFromDbfs(c.dbfs), c.level, 1e-9) << c.dbfs;
    EXPECT_EQ(VoiceRecordingService::corruptFloorBytes(0.5), 1000);
    EXPECT_EQ(VoiceRecordingService::corruptFloorBytes(10), 6600);
    EXPECT_EQ(VoiceRecordingService::corruptFloorBytes(1.0), 1200);
}

TEST(VoiceRecordingService, RecordsAWavFileAndReportsTimeAndLevels) {
    Recorder r;
    QList<qint64> durations;
    QObject::connect(&r.service, &VoiceRecordingService::durationChanged,
                     [&](std::chrono::milliseconds d) { durations.append(d.count()); });
    QSignalSpy levels(&r.service, &VoiceRecordingService::amplitudeChanged);
    EXPECT_EQ(runTask(r.service.startRecording(), &r.clock.clock), std::nullopt);
    EXPECT_TRUE(r.service.isRecording());
    EXPECT_TRUE(voiceRecordingActiveNotifier().active());
    // Still recording: "Already recording" and nothing changes.
    EXPECT_EQ(runTask(r.service.startRecording(), &r.clock.clock), QStringLiteral("Already recording"));
    r.clock.clock.advance(21000);
    ASSERT_EQ(durations.size(), 21);
    EXPECT_EQ(durations.at(0), 1000);  // never 0 s
    EXPECT_EQ(durations.at(2), 3000);
    EXPECT_EQ(levels.count(), 210);
    EXPECT_EQ(r.service.levelSamples().size(), VoiceRecordingService::kMaxSamples);
    for (double v : r.service.levelSamples()) EXPECT_TRUE(v >= 0.05 && v <= 1.0);

    const std::optional<QString> path = runTask(r.service.stopRecording(), &r.clock.clock);
    ASSERT_TRUE(path);
    // In the account's own folder, its alone: never where every account of the machine writes.
    const QString own = r.dir.folders()->applicationSupport() + "/accounts/" + test::kOwnerA + "/voice_messages/voice_";
    EXPECT_TRUE(path->startsWith(own)) << path->toStdString();
    EXPECT_EQ(test::fileMode(*path), mode_t(0600));
    EXPECT_TRUE(path->endsWith(".wav"));
    EXPECT_FALSE(voiceRecordingActiveNotifier().active());
    const auto length = runTask(r.service.getFileDuration(*path), &r.clock.clock);
    ASSERT_TRUE(length);
    EXPECT_EQ(length->count(), 21000);
    // Idle again: stop answers none, cancel does nothing, the flag stays clear.
    EXPECT_EQ(runTask(r.service.stopRecording(), &r.clock.clock), std::nullopt);
    runTask(r.service.cancelRecording(), &r.clock.clock);
    EXPECT_FALSE(voiceRecordingActiveNotifier().active());
}

TEST(VoiceRecordingService, NoInputDeviceAndCancelLeaveNothingBehind) {
    Recorder r;
    r.input.setHasInputDevice(false);
    EXPECT_EQ(runTask(r.service.startRecording(), &r.clock.clock), QStringLiteral("No microphone detected"));
    EXPECT_FALSE(voiceRecordingActiveNotifier().active());
    EXPECT_FALSE(r.service.isRecording());

    r.input.setHasInputDevice(true);
    ASSERT_EQ(runTask(r.service.startRecording(), &r.clock.clock), std::nullopt);
    const QString path = *r.service.currentFilePath();
    r.clock.clock.advance(500);
    runTask(r.service.cancelRecording(), &r.clock.clock);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(voiceRecordingActiveNotifier().active());
}

TEST(VoiceRecordingService, ASystemPauseIsReportedOnce) {
    Recorder r;
    QSignalSpy interruptions(&r.service, &VoiceRecordingService::interrupted);
    r.input.simulatePause();  // not recording: nothing
    ASSERT_EQ(runTask(r.service.startRecording(), &r.clock.clock), std::nullopt);
    r.input.simulatePause();
    EXPECT_EQ(interruptions.count(), 1);
    runTask(r.service.cancelRecording(), &r.clock.clock);
}

TEST(MicrophoneBusy, ARecordingThatEndsDuringACallLeavesTheMicrophoneBusy) {
    MicrophoneBusy busy;
    QSignalSpy changes(&busy, &MicrophoneBusy::activeChanged);
    busy.setCall(true);
    busy.setRecording(true);
    busy.setRecording(false);  // the recorder is done; the call still holds the microphone
    EXPECT_TRUE(busy.active());
    busy.setCall(false);
    EXPECT_FALSE(busy.active());
    ASSERT_EQ(changes.count(), 2);
    EXPECT_TRUE(changes.at(0).at(0).toBool());
    EXPECT_FALSE(changes.at(1).at(0).toBool());
    // A call that ends during a recording leaves it busy too.
    busy.setRecording(true);
    busy.setCall(true);
    busy.setCall(false);
    EXPECT_TRUE(busy.active());
}

TEST(VoiceDraftText, EncodesInOrderAndDecodesOnlyWellTypedObjects) {
    const VoiceDraft draft{"/v/voice_1.wav", 3500, {0.05, 0.5}};
    EXPECT_EQ(draft.encode(), R"({"audioPath":"/v/voice_1.wav","durationMs":3500,"waveform":[0.05,0.5]})");
    EXPECT_EQ(VoiceDraft::decode(draft.encode()), draft);
    for (const char* bad : {"[1,2]", "null", "not json", R"({"audioPath":"/a","durationMs":"12"})",
                            R"({"audioPath":3,"durationMs":12})", R"({"audioPath":"/a","durationMs":12,"waveform":["x"]})",
                            R"({"audioPath":"/a","durationMs":12,"waveform":7})"})
        EXPECT_EQ(VoiceDraft::decode(bad), std::nullopt) << bad;
    const auto noWave = VoiceDraft::decode(R"({"audioPath":"/a","durationMs":12.9})");
    ASSERT_TRUE(noWave);
    EXPECT_EQ(noWave->durationMs, 12);
    EXPECT_TRUE(noWave->waveform.isEmpty());
    // A damaged length is held to its bounds, never cast out of an integer's range.
    const std::pair<const char*, qint64> bounded[] = {
        {"1e300", VoiceDraft::kMaxDurationMs}, {"9.3e18", VoiceDraft::kMaxDurationMs},
        {"-1e300", 0}, {"-5", 0}, {"86400000", VoiceDraft::kMaxDurationMs}};
    for (const auto& [duration, want] : bounded) {
        const auto d = VoiceDraft::decode(QStringLiteral(R"({"audioPath":"/a","durationMs":%1})").arg(duration));
        ASSERT_TRUE(d) << duration;
        EXPECT_EQ(d->durationMs, want) << duration;
    }
}

}  // namespace
}  // namespace velm::chat
