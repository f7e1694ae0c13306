/*
 * Turns the pointer's gestures into recordings on a recorder shared with other composers: a press
 * records, a release sends, a slide to the left cancels and a slide upwards locks the recording so
 * it goes on without the finger. owns_ marks a recording as this button's, and recorder reports
 * are ignored without it. Starting and stopping take time, so starting_ and stopping_ hold back a
 * second step, and pendingTearDown_ remembers an end asked for while the start is still under way.
 * A recording ends as a sent file, a draft or nothing, and the button then returns to rest, mostly
 * through stoppedUi().
 */
#include "velm_rodavuz/screens/chat/composer/voice_record_button.h"

#include "core/async.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_chat/services/media/voice_recording_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFile>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace velm::app {

namespace {
constexpr qint64 kErrorSnackMs = 3000;

QList<double> twoDecimals(const QList<double>& samples) {
    QList<double> out;
    out.reserve(samples.size());
    // Rounds by way of text: 0.1278 becomes "0.13" and then 0.13.
    for (double v : samples) out.append(QString::number(v, 'f', 2).toDouble());
    return out;
}
}  // namespace

VoiceRecordButton::VoiceRecordButton(chat::VoiceRecordingService& recorder, VoiceRecordCallbacks callbacks,
                                     SnackBarHost* snacks, QObject* parent)
    : QObject(parent), recorder_(recorder), callbacks_(std::move(callbacks)), snacks_(snacks) {
    // Paired with coolDown() in the destructor.
    core::start(recorder_.warmUp(), QStringLiteral("voice warm-up"));
    // A voice note still playing would end up in the recording.
    recorder_.onBeforeStart = [] {
        // The hook captures nothing of the button, so it stays valid in the recorder after the
        // button is gone.
        core::start(chat::VoiceMessageManager::instance().stop(), QStringLiteral("voice stop before recording"));
    };
    // Another composer's recording is none of this button's business.
    subscriptions_.append(connect(&recorder_, &chat::VoiceRecordingService::recordingStateChanged, this, [this](bool on) {
        // When the finger lifts during the start, the button is already shown at rest; a late "on"
        // must not light it up again. An "off" still passes.
        if (!owns_ || (on && pendingTearDown_)) return;
        if (isRecording_ == on) return;
        isRecording_ = on;
        Q_EMIT changed();
    }));
    subscriptions_.append(
        connect(&recorder_, &chat::VoiceRecordingService::durationChanged, this, [this](std::chrono::milliseconds d) {
            if (!owns_) return;
            elapsed_ = d;
            Q_EMIT changed();
            if (callbacks_.onDurationChanged) callbacks_.onDurationChanged(d);
        }));
    subscriptions_.append(connect(&recorder_, &chat::VoiceRecordingService::amplitudeChanged, this,
                                  [this](const QList<double>& samples) {
                                      // Each report replaces the whole list. No changed() here:
                                      // the samples are taken up when the recording is sent or
                                      // kept.
                                      if (owns_) amplitudes_ = samples;
                                  }));
    subscriptions_.append(
        connect(&recorder_, &chat::VoiceRecordingService::interrupted, this, [this]() { pauseToDraft(); }));
    // A call that comes in keeps the recording as a draft; it needs the microphone. The
    // engine may start after the composer is built, or again after a sign-in.
    auto& calls = chat::CallServiceHolder::instance();
    // engineChanged tells of later engines only, so one that already runs is followed here.
    if (calls.hasCallService()) followCalls(&calls.callService());
    subscriptions_.append(connect(&calls.events(), &chat::CallServiceEvents::engineChanged, this,
                                  [this](chat::CallService* engine) { followCalls(engine); }));
}

void VoiceRecordButton::followCalls(chat::CallService* engine) {
    // The former engine is let go first, so two engines never both pause the recording; a null
    // engine leaves none followed.
    disconnect(callSubscription_);
    if (!engine) return;
    callSubscription_ = connect(engine, &chat::CallService::callChanged, this, [this](const std::optional<chat::Call>& call) {
        // A call can report several changes; pauseToDraft() acts on the first and ignores the rest
        // for the same recording.
        if (call && call->state != chat::CallState::ended) pauseToDraft();
    });
}

VoiceRecordButton::~VoiceRecordButton() {
    // The connections go before the cancel below, whose reports must not run handlers on a button
    // that is being destroyed.
    disconnect(callSubscription_);
    for (const auto& c : subscriptions_) disconnect(c);
    // owns_ is set from the press on, so this also covers a start still under way. The tasks run
    // on the recorder, which must outlive the button.
    if (owns_) core::start(recorder_.cancelRecording(), QStringLiteral("voice cancel at disposal"));
    core::start(recorder_.coolDown(), QStringLiteral("voice cool-down"));
}

QString VoiceRecordButton::formatDuration(std::chrono::milliseconds elapsed) {
    // Whole seconds, cut and not rounded: 65400 ms gives "1:05". There are no hours, so 3725
    // seconds give "62:05".
    const qint64 seconds = std::max<qint64>(0, elapsed.count() / 1000);
    return QString::number(seconds / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VoiceRecordButton::slideText() const {
    return inCancelZone_ ? QStringLiteral("Release to cancel") : QStringLiteral("Slide to cancel");
}

void VoiceRecordButton::setScreenWidth(double width) {
    if (width == screenWidth_) return;
    screenWidth_ = width;
    Q_EMIT changed();
}

// Both are needed: the recorder may be running for another composer.
bool VoiceRecordButton::recorderRecords() const { return owns_ && recorder_.isRecording(); }

void VoiceRecordButton::resetGestureUi() {
    isLocked_ = showLockHint_ = inCancelZone_ = false;
    dragOffsetX_ = 0.0;
    Q_EMIT changed();
}

void VoiceRecordButton::stoppedUi() {
    // Cleared before anything is emitted, so later reports of the recorder no longer count. The
    // callback comes last, when the button is fully at rest.
    owns_ = false;
    isRecording_ = false;
    resetGestureUi();
    if (callbacks_.onRecordingStopped) callbacks_.onRecordingStopped();
}

void VoiceRecordButton::pointerDown(double x, double y) {
    pressOrigin_ = QPointF(x, y);
    // Set by a cancel or a pause to draft and cleared in pointerUp(), so a further press cannot
    // start a recording before a finger has lifted.
    if (cancelledBySlide_) {
        Logger::debug(QStringLiteral("VOICE_GESTURE: BLOCKED - cancelledBySlide=true"));
        return;
    }
    if (recorderRecords() && !isLocked_) {
        stopRecordingAndSend();
        return;
    }
    if (starting_ || stopping_) return;
    if (hasPermission_) startRecording();
}

void VoiceRecordButton::startRecording() {
    if (starting_) return;
    starting_ = true;
    // Ownership and the recording look are taken before the recorder answers, so the button reacts
    // at once and the first reports count. startSteps() takes them back on an error.
    owns_ = true;
    pendingTearDown_ = interruptionHandled_ = false;
    isRecording_ = true;
    elapsed_ = std::chrono::milliseconds(0);
    amplitudes_.clear();
    showLockHint_ = true;
    inCancelZone_ = false;
    dragOffsetX_ = 0.0;
    Q_EMIT changed();
    if (callbacks_.onRecordingStarted) callbacks_.onRecordingStarted();
    core::start(startSteps(QPointer<VoiceRecordButton>(this)), QStringLiteral("voice start"));
}

QCoro::Task<> VoiceRecordButton::startSteps(QPointer<VoiceRecordButton> self) {
    // Taken before the first wait, because self may be null after it and the recorder is still
    // needed to cancel.
    chat::VoiceRecordingService& recorder = self->recorder_;
    const std::optional<QString> error = co_await recorder.startRecording();
    if (!self) {
        // The button is gone: no recording may outlive it.
        co_await recorder.cancelRecording();
        co_return;
    }
    self->starting_ = false;
    if (error) {
        self->owns_ = false;
        // A failed start leaves nothing to tear down, even if the finger has already lifted.
        self->pendingTearDown_ = false;
        self->isRecording_ = false;
        self->showLockHint_ = self->inCancelZone_ = false;
        self->dragOffsetX_ = 0.0;
        Q_EMIT self->changed();
        if (self->callbacks_.onRecordingStopped) self->callbacks_.onRecordingStopped();
        if (self->snacks_) self->snacks_->show(*error, kErrorSnackMs);
        co_return;
    }
    // The end was asked for during the start, by a release, a cancel or an interruption. In each
    // case the recording is thrown away, with no send and no draft.
    if (self->pendingTearDown_) {
        self->pendingTearDown_ = false;
        co_await recorder.cancelRecording();
        if (!self) co_return;
        self->stoppedUi();
    }
}

void VoiceRecordButton::pointerMove(double x, double y) {
    if (!isRecording_ || isLocked_) return;
    const double dx = x - pressOrigin_.x();
    // y grows downwards, so the difference is turned round to make a rise positive.
    const double dy = pressOrigin_.y() - y;
    const double threshold = -(screenWidth_ / 2);
    dragOffsetX_ = dx;
    inCancelZone_ = dx < threshold;
    Q_EMIT changed();
    // Cancels during the move, without waiting for the release. On a width of 400 the limit is
    // -200: -200 still records, -201 cancels. It is tested before the lock, so a slanted move past
    // both limits cancels.
    if (dx < threshold) {
        cancelRecording();
        return;
    }
    if (dy > kLockRise && !isLocked_) {
        isLocked_ = true;
        showLockHint_ = inCancelZone_ = false;
        Q_EMIT changed();
        if (callbacks_.onLocked) callbacks_.onLocked();
        if (callbacks_.onLockedControls) {
            // The three controls are handed out and may be kept longer than the button; the
            // guarded pointer then turns them into calls that do nothing.
            QPointer<VoiceRecordButton> self(this);
            callbacks_.onLockedControls([self]() { if (self) self->sendRecording(); },
                                        [self]() { if (self) self->cancelRecordingExternal(); },
                                        [self]() { if (self) self->pauseToDraft(); });
        }
    }
}

void VoiceRecordButton::pointerUp() {
    cancelledBySlide_ = false;
    // A locked recording goes on after the release and ends through the controls handed out in
    // pointerMove() or an interruption.
    if (isLocked_) return;
    if (dragOffsetX_ < -(screenWidth_ / 2)) {
        cancelRecording();
        return;
    }
    if (starting_) {
        // Released before the recorder was up: startSteps() discards the recording once the start
        // returns, while the button goes to rest now.
        pendingTearDown_ = true;
        isRecording_ = false;
        resetGestureUi();
        return;
    }
    if (isRecording_) {
        stopRecordingAndSend();
        return;
    }
    Logger::debug(QStringLiteral("Not sending - recording already stopped"));
}

void VoiceRecordButton::pointerCancel() {
    // The system took the pointer away. An unlocked recording has lost its finger and is dropped;
    // a locked one does not need it.
    if (isRecording_ && !isLocked_) cancelRecording();
}

void VoiceRecordButton::sendRecording() {
    // Meant for the locked controls: a late call after the recording has ended finds isRecording_
    // false and does nothing.
    if (isRecording_ && isLocked_) stopRecordingAndSend();
}

void VoiceRecordButton::cancelRecordingExternal() {
    if (isRecording_ && isLocked_) cancelRecording();
}

void VoiceRecordButton::cancelRecording() {
    if (starting_) {
        // The recorder cannot be cancelled cleanly halfway through its start, so only the wish is
        // noted, and startSteps() carries it out.
        pendingTearDown_ = cancelledBySlide_ = true;
        isRecording_ = false;
        resetGestureUi();
        return;
    }
    if (!isRecording_ && !recorderRecords()) return;
    cancelledBySlide_ = true;
    // Not waited for: stoppedUi() gives up ownership at once, so the reports of this cancel are
    // ignored.
    core::start(recorder_.cancelRecording(), QStringLiteral("voice cancel"));
    stoppedUi();
}

void VoiceRecordButton::stopRecordingAndSend() {
    if (stopping_) return;
    if (starting_) {
        pendingTearDown_ = true;
        return;
    }
    if (!recorderRecords()) return;
    stopping_ = true;
    // Measured by the last duration the recorder reported; a recording of exactly kMinSendMs is
    // sent.
    if (elapsed_.count() >= kMinSendMs) {
        core::start(sendSteps(QPointer<VoiceRecordButton>(this)), QStringLiteral("voice send"));
    } else {
        Logger::debug(QStringLiteral("Recording too short: ") + QString::number(elapsed_.count()) + QStringLiteral("ms"));
        core::start(discardSteps(QPointer<VoiceRecordButton>(this)), QStringLiteral("voice discard"));
    }
}

QCoro::Task<> VoiceRecordButton::sendSteps(QPointer<VoiceRecordButton> self) {
    // Length and samples are copied before the wait, since the recorder's reports can still change
    // the members and the button can go.
    const std::chrono::milliseconds elapsed = self->elapsed_;
    const QList<double> samples = twoDecimals(self->amplitudes_);
    std::optional<QString> path;
    try {
        path = co_await self->recorder_.stopRecording();
    } catch (...) {
        // Without this a failed stop would leave stopping_ set and block each later press. The
        // error is passed on to the caller.
        if (self) self->stopping_ = false;
        throw;
    }
    if (!self) co_return;
    self->stopping_ = false;
    // When the recorder returns no file, nothing is sent, but the button still goes to rest.
    if (path && self->callbacks_.onSend) self->callbacks_.onSend(*path, formatDuration(elapsed), samples);
    self->stoppedUi();
}

QCoro::Task<> VoiceRecordButton::discardSteps(QPointer<VoiceRecordButton> self) {
    try {
        co_await self->recorder_.cancelRecording();
    } catch (...) {
        if (self) self->stopping_ = false;
        throw;
    }
    if (!self) co_return;
    self->stopping_ = false;
    self->stoppedUi();
}

void VoiceRecordButton::pauseToDraft() {
    // An interruption and a call can arrive together; the flag lets one of them through and is
    // cleared by the next startRecording().
    if (interruptionHandled_ || stopping_) return;
    if (!recorderRecords() && !starting_) return;
    interruptionHandled_ = true;
    if (starting_) {
        // Nothing worth keeping exists during the start, so this ends as a discard and not as a
        // draft.
        pendingTearDown_ = true;
        return;
    }
    // isRecording_ goes false now, so a finger released while the recorder stops does not also
    // send the recording. owns_ stays set until stoppedUi().
    stopping_ = cancelledBySlide_ = true;
    isRecording_ = isLocked_ = false;
    Q_EMIT changed();
    core::start(pauseSteps(QPointer<VoiceRecordButton>(this)), QStringLiteral("voice pause to draft"));
}

QCoro::Task<> VoiceRecordButton::pauseSteps(QPointer<VoiceRecordButton> self) {
    chat::VoiceRecordingService& recorder = self->recorder_;
    const std::chrono::milliseconds elapsed = self->elapsed_;
    const QList<double> samples = self->amplitudes_;
    const std::optional<QString> path = co_await recorder.stopRecording();
    if (!self) co_return;  // the file stays in the voice folder
    // Shared by the two ways to get no draft: no file, and a file that is too short. stoppedUi()
    // comes last here as well.
    auto failed = [&self]() {
        self->stopping_ = false;
        if (self->callbacks_.onDraftFailed) self->callbacks_.onDraftFailed();
        self->stoppedUi();
    };
    if (!path) {
        failed();
        co_return;
    }
    const std::optional<std::chrono::milliseconds> probed = co_await recorder.getFileDuration(*path);
    if (!self) co_return;
    // The length read from the file is preferred; the counted time serves when it cannot be read.
    const qint64 length = probed ? probed->count() : elapsed.count();
    if (length < kMinSendMs) {
        // No draft will refer to this file, so it is removed here.
        QFile::remove(*path);
        failed();
        co_return;
    }
    QList<double> waveform = samples;
    // The file can be shorter than the counted time, and the samples past its end would stretch
    // the waveform. With 5000 ms counted, 4000 ms in the file and 100 samples, the first 80 are
    // kept. At least one stays, and a file as long as the count or longer keeps them all.
    if (elapsed.count() > 0 && length < elapsed.count() && !samples.isEmpty()) {
        const qsizetype count = samples.size();
        const qsizetype keep = std::clamp<qsizetype>(qsizetype(std::floor(double(length) * count / elapsed.count())), 1, count);
        waveform = samples.mid(0, keep);
    }
    // Cleared before the callback, and the draft is handed over before onRecordingStopped runs.
    self->stopping_ = false;
    if (self->callbacks_.onDraftCreated)
        self->callbacks_.onDraftCreated(chat::VoiceDraft{*path, length, twoDecimals(waveform)});
    self->stoppedUi();
}

}  // namespace velm::app
