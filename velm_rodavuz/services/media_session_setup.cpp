/*
 * Joins the program's playback to the desktop's media controls. startMediaSession sets up the
 * players first, then registers the two sources on the bridge, and last offers the MPRIS session.
 * From there data flows both ways: a snapshot published by the bridge is turned into MPRIS terms
 * by mprisOf, while a desktop command runs one of the functions here, which asks the bridge what
 * is active at that moment and picks the route for it. No playback state is kept in this code; the
 * bridge's snapshot is the reference.
 */
#include "velm_rodavuz/services/media_session_setup.h"

#include "core/async.h"
#include "platform/mpris_media_session.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/audio_document_playback_manager.h"
#include "velm_chat/services/media/media_player_library.h"
#include "velm_chat/services/media/media_session_bridge.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/mpv_audio_engine.h"

#include <QCoreApplication>
#include <QDBusConnection>

namespace velm::app {

namespace {
// With no snapshot, or one that is not active, the result is a default MprisPlayback, so no title
// or position of an ended track is carried over. An absent id becomes an empty track id.
platform::MprisPlayback mprisOf(const std::optional<chat::MediaPlaybackSnapshot>& s) {
    platform::MprisPlayback p;
    if (!s || !s->active) return p;
    p.status = s->playing ? platform::MprisPlayback::Status::playing : platform::MprisPlayback::Status::paused;
    p.trackId = s->id.value_or(QString());
    p.title = s->title;
    p.lengthMs = s->durationMs;
    p.positionMs = s->positionMs;
    p.rate = s->speed;
    return p;
}

// False also when nothing is active, so play and pause then go to the bridge.
bool voiceActive() {
    const auto active = chat::MediaSessionBridge::instance().activeSnapshot();
    return active && active->kind == chat::MediaSourceKind::voice;
}

// A voice note is paused and resumed through its playback state, so that its bubble and
// bar show what the desktop asked; an audio document through the bridge.
void playActive() {
    if (voiceActive()) core::start(chat::AudioPlayback::instance().resume(), QStringLiteral("mpris.play"));
    else core::start(chat::MediaSessionBridge::instance().resume(), QStringLiteral("mpris.play"));
}

void pauseActive() {
    if (voiceActive()) core::start(chat::AudioPlayback::instance().pause(), QStringLiteral("mpris.pause"));
    else core::start(chat::MediaSessionBridge::instance().pause(), QStringLiteral("mpris.pause"));
}

void seekActive(qint64 ms) {
    auto& bridge = chat::MediaSessionBridge::instance();
    const auto active = bridge.activeSnapshot();
    // A seek with nothing active is dropped here, unlike play and pause, which still reach the
    // bridge.
    if (!active) return;
    if (active->kind == chat::MediaSourceKind::voice)
        core::start(chat::AudioPlayback::instance().seekTo(ms), QStringLiteral("mpris.seek"));
    else
        core::start(chat::AudioDocumentPlaybackManager::instance().seek(ms), QStringLiteral("mpris.seek"));
}
}  // namespace

chat::VoiceMediaSource& voiceMediaSource() {
    static chat::VoiceMediaSource voice(
        chat::VoiceMessageManager::instance(), [] { return chat::AudioPlayback::instance().pause(); },
        [] { return chat::AudioPlayback::instance().resume(); });
    return voice;
}

void startMediaSession() {
    static bool started = false;
    if (started) return;
    started = true;
    chat::MediaPlayerLibrary::ensureInitialized();
    MpvAudioEngine::install();
    // The bridge is given addresses, so both sources are function-local statics that live until
    // the process ends.
    static chat::AudioDocMediaSource documents(chat::AudioDocumentPlaybackManager::instance());
    auto& bridge = chat::MediaSessionBridge::instance();
    bridge.registerSources({&voiceMediaSource(), &documents});
    // The voice bubbles' state follows the player from the start, whichever screen is open.
    chat::AudioPlayback::instance();
    chat::CurrentPlaybackSpeed::instance();

    platform::MprisControls controls;
    controls.play = playActive;
    controls.pause = pauseActive;
    controls.stop = [] { core::start(chat::MediaSessionBridge::instance().stop(), QStringLiteral("mpris.stop")); };
    controls.setPosition = seekActive;
    controls.position = [] {
        const auto active = chat::MediaSessionBridge::instance().activeSnapshot();
        return active ? active->positionMs : 0;
    };
    auto* mpris = new platform::MprisMediaSession(QDBusConnection::sessionBus(), QStringLiteral("velm chat"), controls,
                                                  QCoreApplication::instance());
    // One name per running program, as MPRIS asks of a second instance.
    if (!mpris->start(QStringLiteral("velm")) &&
        !mpris->start(QStringLiteral("velm.instance") + QString::number(QCoreApplication::applicationPid())))
        Logger::info(QStringLiteral("MEDIA_SESSION: the desktop's media controls are not offered"));
    // mpris is also the context object, so the connection ends with it and the lambda does not run
    // on a deleted session.
    QObject::connect(&bridge, &chat::MediaSessionBridge::published, mpris,
                     [mpris](const std::optional<chat::MediaPlaybackSnapshot>& s) { mpris->update(mprisOf(s)); });
}

}  // namespace velm::app
