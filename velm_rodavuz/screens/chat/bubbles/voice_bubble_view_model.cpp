#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_view_model.h"

#include "core/async.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/media/microphone_busy.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_rodavuz/screens/chat/bubbles/bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/file_bubble_style.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"
#include "velm_rodavuz/screens/chat/bubbles/media_resend.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_speed.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/swipe_to_reply.h"

#include <QSet>

#include <cmath>

namespace velm::app {

namespace {
namespace voiceRules = voice_bubble_rules;
using chat::AudioPlaybackStatus;
const QColor kAmber(0xF9, 0xA8, 0x25);
const QColor kGreen(0x4A, 0xB5, 0x4B);
const QString kWho = QStringLiteral("VOICE BUBBLE");

QSet<QString>& scrubbedIds() {
    static QSet<QString> ids;
    return ids;
}

QColor over(const QColor& base, const QColor& top, double opacity) {
    return QColor::fromRgbF(base.redF() * (1 - opacity) + top.redF() * opacity,
                            base.greenF() * (1 - opacity) + top.greenF() * opacity,
                            base.blueF() * (1 - opacity) + top.blueF() * opacity, base.alphaF());
}
}  // namespace

BubbleAudioSlice BubbleAudioSlice::of(const chat::AudioPlaybackState& s, const QString& messageId) {
    BubbleAudioSlice slice;
    slice.isCurrent = s.messageId == messageId;
    slice.shouldAutoPlay = s.status == AudioPlaybackStatus::autoPlayNext && s.nextMessageId == messageId;
    if (!slice.isCurrent) return slice;
    slice.isPlaying = s.status == AudioPlaybackStatus::playing;
    slice.isPaused = s.status == AudioPlaybackStatus::paused;
    slice.hasError = s.status == AudioPlaybackStatus::error;
    slice.errorText = s.error;
    slice.positionMs = s.positionMs;
    slice.durationMs = s.durationMs;
    return slice;
}

bool VoiceBubbleViewModel::scrubbedWhileIdle(const QString& messageId) { return scrubbedIds().contains(messageId); }

VoiceBubbleViewModel::VoiceBubbleViewModel(MediaItemInputs inputs, QObject* parent) : QObject(parent), in_(std::move(inputs)) {
    path_ = media_bubble_files::resolvedPath(in_.message.mediaPath);
    waveform_ = voiceRules::cachedWaveform(in_.message.id, in_.message.waveformData);
    slice_ = BubbleAudioSlice::of(chat::AudioPlayback::instance().state(), messageId());
    connect(&chat::AudioPlayback::instance(), &core::NotifierBase::stateChanged, this, &VoiceBubbleViewModel::follow);
    connect(&chat::CurrentPlaybackSpeed::instance(), &core::NotifierBase::stateChanged, this,
            &VoiceBubbleViewModel::speedChanged);
    follow();
}

VoiceBubbleViewModel::~VoiceBubbleViewModel() = default;

void VoiceBubbleViewModel::follow() {
    const BubbleAudioSlice next = BubbleAudioSlice::of(chat::AudioPlayback::instance().state(), messageId());
    const bool changed = next != slice_;
    slice_ = next;
    if (slice_.isCurrent && slice_.durationMs > 0 && pendingSeekFraction_) {
        const double f = *pendingSeekFraction_;
        pendingSeekFraction_.reset();
        QPointer<VoiceBubbleViewModel> self(this);
        afterFrame_ = core::clock().singleShot(0, [self, f] {
            if (self) self->seek(f);
        });
    } else if (!slice_.isCurrent) {
        pendingSeekFraction_.reset();
    }
    if (slice_.isCurrent && slice_.hasError) {
        if (slice_.errorText != lastPlaybackError_) {
            lastPlaybackError_ = slice_.errorText;
            if (in_.snackBars) in_.snackBars->show(QStringLiteral("Failed to play voice message"), 3000, SnackTone::Error);
            core::start(chat::AudioPlayback::instance().stop(), QStringLiteral("voice.stopAfterError"));
        }
    } else {
        lastPlaybackError_.reset();
    }
    if (slice_.shouldAutoPlay && changed) {
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Auto-play detected for ") + messageId());
        QPointer<VoiceBubbleViewModel> self(this);
        autoPlayTimer_ = core::clock().singleShot(0, [self] {
            if (self) self->autoPlayCheck();
        });
    }
    if (changed) Q_EMIT playbackChanged();
}

void VoiceBubbleViewModel::autoPlayCheck() {
    const QString id = messageId();
    // A recording or a call holds the microphone: auto-play would play into it.
    if (chat::voiceRecordingActiveNotifier().active()) {
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Skipping auto-play for ") + id + QStringLiteral(" — recording is active"));
        return;
    }
    const bool remote = path_.startsWith(QLatin1String("http://")) || path_.startsWith(QLatin1String("https://"));
    if (!path_.isEmpty() && !remote && !path_.endsWith(QLatin1String(".enc"))) {
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Auto-playing ") + id);
        core::start(chat::AudioPlayback::instance().playMessage(path_, id), QStringLiteral("voice.autoPlay"));
        return;
    }
    Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Skipping auto-play - file not ready (path: ") + path_ + QLatin1Char(')'));
}

bool VoiceBubbleViewModel::sending() const {
    return voiceRules::isSendingState(in_.isMe, in_.message.id, in_.message.status, in_.message.uploadStatus);
}

QColor VoiceBubbleViewModel::background() const {
    return file_bubble_style::background(in_.isMe, sending(), in_.dark, in_.background);
}

QColor VoiceBubbleViewModel::foreground() const {
    return file_bubble_style::foreground(in_.isMe, sending(), in_.dark, in_.foreground);
}

QString VoiceBubbleViewModel::statusMark() const { return file_bubble_style::timeRowMark(in_.isMe, in_.message.status); }

double VoiceBubbleViewModel::transferProgress() const {
    if (sending()) return std::clamp(in_.message.uploadProgress, 0.0, 1.0);
    return std::clamp(in_.message.downloadProgress.value_or(0.0), 0.0, 1.0);
}

QString VoiceBubbleViewModel::percentText() const {
    if (in_.isMe || in_.message.downloadStatus != QStringLiteral("downloading") || !in_.message.downloadProgress ||
        *in_.message.downloadProgress < 0)
        return QString();
    return QString::number(std::lround(std::clamp(*in_.message.downloadProgress, 0.0, 1.0) * 100)) + QLatin1Char('%');
}

QString VoiceBubbleViewModel::button() const {
    if (sending()) return QStringLiteral("uploadRing");
    switch (voiceRules::voiceButton(in_.isMe, in_.message.uploadStatus, in_.message.downloadStatus, path_)) {
    case voiceRules::VoiceButton::uploadRing: return QStringLiteral("uploadRing");
    case voiceRules::VoiceButton::resend: return QStringLiteral("resend");
    case voiceRules::VoiceButton::playPause: return slice_.isPlaying ? QStringLiteral("pause") : QStringLiteral("play");
    case voiceRules::VoiceButton::play: return QStringLiteral("play");
    case voiceRules::VoiceButton::download: return QStringLiteral("download");
    case voiceRules::VoiceButton::downloadRing: return QStringLiteral("downloadRing");
    case voiceRules::VoiceButton::retryDownload: return QStringLiteral("retryDownload");
    }
    return QStringLiteral("play");
}

QColor VoiceBubbleViewModel::playIconColor() const {
    if (in_.message.voiceLocalFullyPlayed) return kGreen;
    if (in_.message.voiceLocalMaxPositionMs.value_or(0) >= 1) return kAmber;
    return foreground();
}

double VoiceBubbleViewModel::liveProgress() const {
    return slice_.durationMs < 1 ? 0.0 : double(slice_.positionMs) / double(slice_.durationMs);
}

bool VoiceBubbleViewModel::tintOn() const {
    return !in_.message.voiceLocalFullyPlayed &&
           (in_.message.voiceLocalMaxPositionMs.value_or(0) > 0 || slice_.isPlaying || slice_.isPaused);
}

double VoiceBubbleViewModel::stripProgress() const {
    double p = voiceRules::displayProgress(slice_.isCurrent, liveProgress(), in_.message.voiceLocalMaxPositionMs,
                                      in_.message.mediaDuration, in_.message.voiceLocalFullyPlayed,
                                      scrubbedWhileIdle(messageId()));
    const int n = paintedBarCount_ > 0 ? paintedBarCount_ : 40;
    if (tintOn() && slice_.isPlaying && p < 1.0 / n) p = 1.0 / n;
    return std::clamp(p, 0.0, 1.0);
}

QColor VoiceBubbleViewModel::activeColor() const {
    if (tintOn() && stripProgress() > 0) return over(foreground(), kAmber, 0.55);
    return foreground();
}

QColor VoiceBubbleViewModel::inactiveColor() const { return withOpacity(foreground(), 0.4); }

QString VoiceBubbleViewModel::durationText() const {
    if (slice_.isCurrent && slice_.durationMs > 0 && (slice_.isPlaying || slice_.isPaused))
        return voiceRules::formatMsAsMinSec(std::clamp<qint64>(slice_.durationMs - slice_.positionMs, 0, slice_.durationMs));
    if (in_.message.mediaDuration && *in_.message.mediaDuration > 0) return voiceRules::formatMsAsMinSec(*in_.message.mediaDuration);
    return QStringLiteral("?:??");
}

QString VoiceBubbleViewModel::speedLabel() const {
    return voiceSpeedLabel(chat::CurrentPlaybackSpeed::instance().state());
}

QVariantList VoiceBubbleViewModel::bars(qreal width) {
    const int n = voiceRules::barCountFor(width);
    if (n != paintedBarCount_) {
        paintedBars_ = voiceRules::prepareBars(waveform_, n);
        paintedBarCount_ = n;
    }
    QVariantList out;
    for (double v : paintedBars_) out << v;
    return out;
}

QVariantMap VoiceBubbleViewModel::geometry(int bars, qreal width, qreal height) const {
    const auto g = voiceRules::waveformGeometry(bars, width, height);
    if (!g) return {};
    return {{QStringLiteral("barWidth"), g->barWidth}, {QStringLiteral("gap"), g->gap}};
}

void VoiceBubbleViewModel::togglePlay() {
    const QString id = messageId();
    if (slice_.isPlaying) Logger::info(QStringLiteral("⏸️ VOICE BUBBLE: Pause/toggle ") + id);
    if (path_.isEmpty()) {
        Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Audio path not available for ") + id);
        return;
    }
    if (!slice_.isPlaying) Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Playing ") + id + QStringLiteral(" using database path"));
    core::start(chat::AudioPlayback::instance().togglePlayback(path_, id), QStringLiteral("voice.toggle"));
}

void VoiceBubbleViewModel::setScrubbing(bool scrubbing) { SwipeToReply::setVoiceWaveformDragging(scrubbing); }

void VoiceBubbleViewModel::seek(double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    const QString id = messageId();
    if (chat::AudioPlayback::instance().state().messageId == id) {
        const qint64 duration = chat::VoiceMessageManager::instance().durationMs();
        if (duration < 1) {
            pendingSeekFraction_ = f;
            Logger::info(QStringLiteral("⚠️ SEEK: Deferred until duration known (fraction ") + QString::number(f, 'f', 3) +
                         QLatin1Char(')'));
            return;
        }
        pendingSeekFraction_.reset();
        const qint64 ms = std::llround(double(duration) * f);
        Logger::info(QStringLiteral("🎯 SEEK: Jumping to ") + QString::number(ms) + QStringLiteral("ms (") +
                     QString::number(f * 100, 'f', 1) + QStringLiteral("%)"));
        core::start(chat::AudioPlayback::instance().seekTo(ms), QStringLiteral("voice.seek"));
        return;
    }
    const std::optional<qint64> duration = in_.message.mediaDuration;
    if (!duration || *duration <= 0) {
        Logger::info(QStringLiteral("🎯 SEEK: Idle bubble has no duration — ignoring scrub"));
        return;
    }
    const qint64 ms = std::llround(double(*duration) * f);
    Logger::info(QStringLiteral("🎯 SEEK: Idle bubble — saving position ") + QString::number(ms) + QStringLiteral("ms (") +
                 QString::number(f * 100, 'f', 1) + QStringLiteral("%) for ") + id + QStringLiteral(" (no auto-play)"));
    chat::DatabaseService::instance().updateVoiceLocalListenState(id, ms, {.forceSet = true, .markFullyPlayed = false});
    if (!scrubbedIds().contains(id)) {
        scrubbedIds().insert(id);
        Q_EMIT playbackChanged();
    }
}

void VoiceBubbleViewModel::cycleSpeed() {
    Logger::info(QStringLiteral("🎵 VOICE BUBBLE: Cycling playback speed for ") + messageId());
    core::start(cycleVoiceSpeed(QStringLiteral("🎵 VOICE BUBBLE: Speed cycled and UI refreshed")),
                QStringLiteral("voice.cycleSpeed"));
}

std::function<void()> VoiceBubbleViewModel::failureNotice(const QString& text) const {
    // Told only while the bubble is still shown.
    return [self = QPointer<const VoiceBubbleViewModel>(this), text]() {
        if (self && self->in_.snackBars) self->in_.snackBars->show(text, 2000, SnackTone::Error);
    };
}

void VoiceBubbleViewModel::startDownload() {
    media_transfer_actions::startDownload(kWho, messageId(), false, failureNotice(QStringLiteral("Failed to start download")));
}

void VoiceBubbleViewModel::retryDownload() {
    media_transfer_actions::startDownload(kWho, messageId(), true, failureNotice(QStringLiteral("Failed to retry download")));
}

void VoiceBubbleViewModel::cancelDownload() {
    Logger::info(QStringLiteral("🚫 VOICE BUBBLE: Cancel button tapped for ") + messageId());
    media_transfer_actions::cancelDownload(kWho, messageId());
}

void VoiceBubbleViewModel::cancelUpload() {
    Logger::info(QStringLiteral("🚫 VOICE BUBBLE: Cancel upload tapped for ") + messageId());
    media_transfer_actions::cancelUpload(kWho, messageId());
}

MediaSendRequest VoiceBubbleViewModel::sendRequest() const {
    MediaSendRequest r;
    r.kind = MediaSendRequest::Kind::voice;
    r.messageId = in_.message.id;
    r.conversationId = in_.message.conversationId;
    r.path = path_;
    r.durationMs = in_.message.mediaDuration;
    r.waveform = waveform_;
    return r;
}

void VoiceBubbleViewModel::retryUpload() {
    core::start(MediaResend::retryFromBeginning(sendRequest(), failureNotice(QStringLiteral("Failed to retry sending"))),
                QStringLiteral("voice.retryUpload"));
}

void VoiceBubbleViewModel::resend() {
    if (!in_.message.mediaDuration) return;
    const bool decryptionFailed = in_.message.status == QLatin1String("decryption_failed");
    core::start(MediaResend::resendFromChip(sendRequest(), decryptionFailed, in_.reencryptInPlace),
                QStringLiteral("voice.resend"));
}

}  // namespace velm::app
