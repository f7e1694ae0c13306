#include "velm_rodavuz/widgets/playback_bars.h"

#include "core/async.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_rules.h"
#include "velm_rodavuz/screens/chat/bubbles/voice_speed.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlEngine>

namespace velm::app {

namespace {
using chat::AudioPlaybackStatus;
using chat::AudioDocStatus;

void registerForViews() {
    qmlRegisterSingletonType<PlaybackBars>("velm.widgets", 1, 0, "Playback", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QObject* bars = &PlaybackBars::instance();
        QJSEngine::setObjectOwnership(bars, QJSEngine::CppOwnership);
        return bars;
    });
}

const chat::AudioPlaybackState& voice() { return chat::AudioPlayback::instance().state(); }
chat::AudioDocState doc() { return chat::AudioDocumentPlaybackManager::instance().state(); }
chat::AudioDocumentPlaybackManager& docs() { return chat::AudioDocumentPlaybackManager::instance(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(registerForViews)

PlaybackBars& PlaybackBars::instance() {
    static PlaybackBars* bars = new PlaybackBars();
    return *bars;
}

PlaybackBars::PlaybackBars() {
    connect(&chat::AudioPlayback::instance(), &core::NotifierBase::stateChanged, this, &PlaybackBars::voiceChanged);
    connect(&chat::CurrentPlaybackSpeed::instance(), &core::NotifierBase::stateChanged, this, &PlaybackBars::voiceChanged);
    connect(&docs(), &chat::AudioDocumentPlaybackManager::stateChanged, this, &PlaybackBars::docChanged);
}

QString PlaybackBars::speedLabel(double speed) {
    for (double s : {1.0, 1.5, 2.0, 0.5})
        if (speed == s) return app::voiceSpeedLabel(s);
    return QString::number(speed) + QChar(0x00D7);
}

QString PlaybackBars::formatTime(qint64 ms) const { return voice_bubble_rules::formatMsAsMinSec(ms); }

// A note in error holds no player: its bar is hidden rather than left without a stop.
bool PlaybackBars::voiceVisible() const { return voice().hasActiveMessage() && voice().status != AudioPlaybackStatus::error; }
bool PlaybackBars::voicePlaying() const { return voice().status == AudioPlaybackStatus::playing; }
QString PlaybackBars::voiceRemaining() const { return formatTime(voice().durationMs - voice().positionMs); }
QString PlaybackBars::voiceSpeedLabel() const { return speedLabel(chat::CurrentPlaybackSpeed::instance().state()); }

bool PlaybackBars::docVisible() const { return doc().messageId && doc().status != AudioDocStatus::idle; }
bool PlaybackBars::docPlaying() const { return doc().status == AudioDocStatus::playing; }
bool PlaybackBars::docLoading() const { return doc().status == AudioDocStatus::loading; }
QString PlaybackBars::docMessageId() const { return doc().messageId.value_or(QString()); }
QString PlaybackBars::docTitle() const { return doc().title.value_or(QStringLiteral("Audio")); }
QString PlaybackBars::docRemaining() const { return formatTime(doc().durationMs - doc().positionMs); }
QString PlaybackBars::docSpeedLabel() const { return speedLabel(doc().rate); }
qint64 PlaybackBars::docPositionMs() const { return doc().positionMs; }
qint64 PlaybackBars::docDurationMs() const { return doc().durationMs; }

void PlaybackBars::voicePlayPause() {
    if (voicePlaying()) core::start(chat::AudioPlayback::instance().pause(), QStringLiteral("voiceBar.pause"));
    else core::start(chat::AudioPlayback::instance().resume(), QStringLiteral("voiceBar.resume"));
}

void PlaybackBars::voiceCycleSpeed() { core::start(cycleVoiceSpeed(QString()), QStringLiteral("voiceBar.speed")); }

void PlaybackBars::voiceClose() {
    core::start(chat::AudioPlayback::instance().stop(), QStringLiteral("voiceBar.stop"));
}

void PlaybackBars::docToggle(const QString& messageId, const QString& title, const QString& path) {
    core::start(docs().toggle(messageId, title, path), QStringLiteral("audioDoc.toggle"));
}

void PlaybackBars::docPlayPause() {
    if (docPlaying()) core::start(docs().pause(), QStringLiteral("audioDoc.pause"));
    else core::start(docs().resume(), QStringLiteral("audioDoc.resume"));
}

void PlaybackBars::docSeekFraction(double f) { core::start(docs().seekFraction(f), QStringLiteral("audioDoc.seek")); }
void PlaybackBars::docCycleSpeed() { core::start(docs().cycleSpeed(), QStringLiteral("audioDoc.speed")); }
void PlaybackBars::docClose() { core::start(docs().stop(), QStringLiteral("audioDoc.stop")); }

}  // namespace velm::app
