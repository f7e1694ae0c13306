/*
 * Links the record button, the chat screen's composer state and the stored voice drafts. The
 * button reports through callbacks that write into the state; the state's change signal then
 * refreshes the draft player and is passed on as changed, while the getters read the state afresh.
 * A finished draft leaves through sendDraft or deleteDraft, which clear both the state and the
 * stored entry. The state is held by reference and must outlive this object.
 */
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"

#include "velm_chat/providers/message_input.h"
#include "velm_chat/services/media/voice_recording_service.h"
#include "velm_rodavuz/screens/chat/composer/voice_draft_player.h"
#include "velm_rodavuz/screens/chat/composer/voice_record_button.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/voice_draft_service.h"

#include <QFile>

namespace velm::app {

namespace {
constexpr qint64 kInterruptedSnackMs = 2000;
}

ComposerVoice::ComposerVoice(chat::MessageInput& state, SendVoice sendVoice, SnackBarHost* snacks,
                             chat::VoiceRecordingService* recorder, QObject* parent)
    : QObject(parent), sendVoice_(std::move(sendVoice)), snacks_(snacks), state_(state) {
    // The callbacks are moved into the button below, so they must be filled in before it is
    // created. They capture this, which holds because this object owns the button.
    VoiceRecordCallbacks callbacks;
    callbacks.onSend = [this](const QString& path, const QString& duration, const QList<double>& waveform) {
        if (sendVoice_) sendVoice_(path, duration, waveform);
    };
    callbacks.onRecordingStarted = [this]() {
        state_.startRecording();
        Q_EMIT unfocusText();
    };
    callbacks.onRecordingStopped = [this]() { state_.stopRecording(); };
    callbacks.onLocked = [this]() { state_.lockRecording(); };
    callbacks.onDurationChanged = [this](std::chrono::milliseconds d) { state_.updateRecordingDuration(d); };
    // The button supplies its own send, cancel and pause actions, and they go to the state, the
    // same object that lockedSend, lockedCancel and lockedPause call.
    callbacks.onLockedControls = [this](std::function<void()> send, std::function<void()> cancel,
                                        std::function<void()> pause) {
        state_.setRecordingCallbacks(std::move(send), std::move(cancel), std::move(pause));
    };
    callbacks.onDraftCreated = [this](const chat::VoiceDraft& draft) {
        state_.setVoiceDraft(draft);
        // Before the conversation has an id the draft lives only in the state, with no stored
        // entry.
        if (conversationId_) VoiceDraftService::instance().saveDraft(*conversationId_, draft);
    };
    callbacks.onDraftFailed = [this]() {
        if (snacks_) snacks_->show(QStringLiteral("Recording interrupted"), kInterruptedSnackMs);
    };
    // Without a recorder of its own the button uses the shared recording service.
    button_ = std::make_unique<VoiceRecordButton>(recorder ? *recorder : chat::VoiceRecordingService::instance(),
                                                  std::move(callbacks), snacks);
    connect(&state_, &chat::MessageInput::stateChanged, this, [this]() {
        // The player is updated before changed goes out, so whoever reads draftPlayer in response
        // gets the one that belongs to the current draft.
        followDraft();
        Q_EMIT changed();
    });
}

ComposerVoice::~ComposerVoice() {
    // The button goes first: its last callbacks still reach the state.
    button_.reset();
    // If the button's last callbacks change the state, followDraft runs and touches draftPlayer_,
    // so the player is dropped second.
    draftPlayer_.reset();
}

QObject* ComposerVoice::buttonObject() const { return button_.get(); }
QObject* ComposerVoice::draftPlayerObject() const { return draftPlayer_.get(); }

void ComposerVoice::followDraft() {
    const auto& draft = state_.state().pendingVoiceDraft;
    const QString path = draft ? draft->audioPath : QString();
    // State changes also arrive for reasons other than the draft, such as recording; without this
    // return each would replace the player and lose its playback. The second comparison separates
    // no draft from a draft with an empty path, since both give an empty string here.
    if (path == draftPlayerPath_ && (draftPlayer_ != nullptr) == draft.has_value()) return;
    draftPlayerPath_ = path;
    draftPlayer_.reset();
    if (draft) draftPlayer_ = std::make_unique<VoiceDraftPlayer>(draft->audioPath, draft->durationMs);
}

void ComposerVoice::setConversationId(std::optional<QString> conversationId) {
    if (conversationId == conversationId_) return;
    conversationId_ = std::move(conversationId);
    // Losing the id leaves a pending draft in the state untouched; only a new id looks up a stored
    // one.
    if (!conversationId_) return;
    const std::optional<chat::VoiceDraft> draft = VoiceDraftService::instance().getDraft(*conversationId_);
    if (!draft) return;
    if (QFile::exists(draft->audioPath)) state_.setVoiceDraft(*draft);
    else VoiceDraftService::instance().clearDraft(*conversationId_);
}

bool ComposerVoice::isRecording() const { return state_.state().isRecording; }
bool ComposerVoice::isLocked() const { return state_.state().isLocked; }

QString ComposerVoice::lockedElapsedText() const {
    // Whole seconds, rounded down: 75400 ms gives 75 and shows as "01:15". Minutes are not folded
    // into hours, so one hour reads "60:00".
    const qint64 s = state_.state().recordingDuration.count() / 1000;
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

bool ComposerVoice::hasDraft() const { return state_.state().pendingVoiceDraft.has_value(); }

QString ComposerVoice::draftPath() const {
    const auto& d = state_.state().pendingVoiceDraft;
    return d ? d->audioPath : QString();
}

QString ComposerVoice::formatMs(qint64 ms) {
    // 75400 ms becomes "1:15", with the minutes unpadded, unlike the locked bar. Negative values
    // are raised to 0 and give "0:00".
    const qint64 s = std::max<qint64>(0, ms / 1000);
    return QString::number(s / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString ComposerVoice::draftDurationText() const {
    const auto& d = state_.state().pendingVoiceDraft;
    return d ? formatMs(d->durationMs) : QString();
}

int ComposerVoice::draftDurationMs() const {
    const auto& d = state_.state().pendingVoiceDraft;
    return d ? int(d->durationMs) : 0;
}

QVariantList ComposerVoice::draftWaveform() const {
    QVariantList out;
    const auto& d = state_.state().pendingVoiceDraft;
    if (!d) return out;
    const QList<double> resting{0.3, 0.5, 0.4, 0.6, 0.35, 0.5};
    for (double v : d->waveform.isEmpty() ? resting : d->waveform) out.append(v);
    return out;
}

void ComposerVoice::sendDraft() {
    // A copy, so the path and waveform stay valid even if the send callback changes the state's
    // draft while it runs.
    const std::optional<chat::VoiceDraft> draft = state_.state().pendingVoiceDraft;
    if (!draft) return;
    if (sendVoice_) sendVoice_(draft->audioPath, formatMs(draft->durationMs), draft->waveform);
    state_.clearVoiceDraft();
    // The send owns the file now.
    if (conversationId_) VoiceDraftService::instance().clearDraft(*conversationId_, false);
}

void ComposerVoice::deleteDraft() {
    // Copied because clearVoiceDraft drops the state's draft before the path is needed for the
    // removal below.
    const std::optional<chat::VoiceDraft> draft = state_.state().pendingVoiceDraft;
    state_.clearVoiceDraft();
    // Without a conversation id there is no entry for the draft service to clear, so the recording
    // is removed directly. The flag is the opposite of the one in sendDraft, where the file has to
    // remain for the send.
    if (conversationId_) VoiceDraftService::instance().clearDraft(*conversationId_, true);
    else if (draft) QFile::remove(draft->audioPath);
}

// The locked bar's buttons act through the state rather than on button_ directly.
void ComposerVoice::lockedSend() { state_.sendRecording(); }
void ComposerVoice::lockedCancel() { state_.cancelRecording(); }
void ComposerVoice::lockedPause() { state_.pauseRecordingToDraft(); }

}  // namespace velm::app
