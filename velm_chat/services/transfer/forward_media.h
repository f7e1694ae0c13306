#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

struct Message;

// Whether a stored message's media is on this device, so that it can be sent again
// without downloading it. Texts, notices and GIFs are always ready.
namespace forward_media {

// The absolute path of a stored media path when it names an existing file inside the
// application's own media or temporary folders (links and ".." resolved); none otherwise,
// for a web address, or before the folders are known. A received row's path is its
// sender's word: nothing else is ever read to be sent on.
std::optional<QString> ownMediaFile(const std::optional<QString>& stored);

// The override is a file the screen shows in place of an image's stored one; it passes
// the same folder test.
bool isMessageMediaReadyForForward(const Message& message, const std::optional<QString>& imageOverride);

}  // namespace forward_media
}  // namespace velm::chat
