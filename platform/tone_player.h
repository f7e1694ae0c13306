#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace velm::platform {

// A tone that could not be played (no output device, an unreadable file).
class TonePlayerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One short sound played from a WAV file: the call tones. Every command throws
// TonePlayerError when the sound cannot be played.
class TonePlayer {
public:
    virtual ~TonePlayer() = default;
    virtual void play(const QString& wavPath, bool loop, double volume) = 0;
    virtual void stop() = 0;
    // Continues a sound that should be playing.
    virtual void resume() = 0;

    // A player for the id ("call-ringback", …): Qt Multimedia's unless a test installed a maker.
    static std::unique_ptr<TonePlayer> create(const QString& playerId);
    using Maker = std::function<std::unique_ptr<TonePlayer>(const QString& playerId)>;
    // Installs a maker for this thread (empty restores Qt Multimedia's).
    static void install(Maker maker);
};

}  // namespace velm::platform
