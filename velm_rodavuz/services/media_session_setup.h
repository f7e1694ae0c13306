#pragma once

namespace velm::chat {
class VoiceMediaSource;
}

namespace velm::app {

// The program's voice-note source of the media session bridge: it pauses and resumes
// through the voice playback state, so a call's pause and the resume after it show on the
// note's bubble and the voice bar as the user's own would.
chat::VoiceMediaSource& voiceMediaSource();

// Brings up playback for the program: the players' libmpv engine, the two media session
// sources on the bridge, and the session on the desktop bus (MPRIS) that follows the
// bridge and controls it. Once per process.
void startMediaSession();

}  // namespace velm::app
