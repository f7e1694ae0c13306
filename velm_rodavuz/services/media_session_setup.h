#pragma once

namespace velm::app {

// Brings up playback for the program: the players' libmpv engine, the two media session
// sources on the bridge, and the session on the desktop bus (MPRIS) that follows the
// bridge and controls it. Once per process.
void startMediaSession();

}  // namespace velm::app
