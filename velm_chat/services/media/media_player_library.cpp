#include "velm_chat/services/media/media_player_library.h"

#include <atomic>

namespace velm::chat {

namespace {
std::atomic<bool> initialized{false};
}  // namespace

void MediaPlayerLibrary::ensureInitialized() { initialized.store(true); }

bool MediaPlayerLibrary::isInitialized() { return initialized.load(); }

}  // namespace velm::chat
