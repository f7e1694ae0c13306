#pragma once

#include <QJsonObject>
#include <QList>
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

// The waveform a forwarded voice note carries: its stored text as a JSON list ("[" first)
// or as numbers separated by commas; when that does not read, 50 values alternating 0.3 and
// 0.7; an unset or empty text gives none.
QList<double> forwardedWaveform(const std::optional<QString>& stored);

// The dimensions a forwarded video carries: its stored JSON object when every value is a
// whole number; none when it does not decode or a value is a fraction, a text or the like.
std::optional<QJsonObject> forwardedVideoDimensions(const std::optional<QString>& stored);

}  // namespace forward_media
}  // namespace velm::chat
