#pragma once

namespace velm::chat {

// Whether a message id is stored or was deleted for this device; stored wins.
enum class MessagePresence { unknown, stored, tombstoned };

}  // namespace velm::chat
