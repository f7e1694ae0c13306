#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// Which voice note plays after the one that just finished: the next newer loaded message
// of the open chat when it is a voice note whose file is local, decrypted and not in
// download; none otherwise (auto-play stops).
std::optional<QString> nextVoiceMessage(const std::vector<chat::Message>& loaded, bool loading, const QString& finishedId);

}  // namespace velm::app
