/*
 * Advances the shared voice player's speed and formats speeds as chip text.
 */
#include "velm_rodavuz/screens/chat/bubbles/voice_speed.h"

#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

QCoro::Task<> cycleVoiceSpeed(QString done) {
    auto cycling = chat::VoiceMessageManager::instance().cyclePlaybackSpeed();
    co_await std::move(cycling);
    // Runs after the awaited change, so the mirrored speed is not refreshed too early.
    chat::CurrentPlaybackSpeed::instance().refreshSpeed();
    if (!done.isEmpty()) Logger::info(done);
}

QString voiceSpeedLabel(double speed) { return QString::number(speed, 'f', 1) + QChar(0x00D7); }

}  // namespace velm::app
