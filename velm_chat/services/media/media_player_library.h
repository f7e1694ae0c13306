#pragma once

namespace velm::chat {

// The media player library (libmpv), brought up once per process before any player is made.
class MediaPlayerLibrary {
public:
    static void ensureInitialized();
    static bool isInitialized();
};

}  // namespace velm::chat
