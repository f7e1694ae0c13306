#include "velm_chat/services/media/audio_engine.h"

#include <stdexcept>

namespace velm::chat {

namespace {
AudioEngine::Factory& factory() {
    static AudioEngine::Factory f;
    return f;
}
}  // namespace

std::unique_ptr<AudioEngine> AudioEngine::create() {
    if (!factory()) throw std::runtime_error("no audio player in this program");
    auto engine = factory()();
    if (!engine) throw std::runtime_error("the audio player could not be made");
    return engine;
}

void AudioEngine::setFactory(Factory f) { factory() = std::move(f); }

}  // namespace velm::chat
