#pragma once

#include <QSize>
#include <QString>

#include <optional>

namespace velm::platform {

// The native video facility on this machine: FFmpeg's libraries. Both calls are
// synchronous, decode on the calling thread and may take long on a large or damaged file;
// callers run them off the user interface's thread.
namespace video_frames {

// Decodes the first picture of the video, scales it to fit within width x height (its
// aspect kept) and writes it as a JPEG of the given quality (1-100) to destination. False
// when the file has no decodable picture or the JPEG could not be written.
bool writeThumbnail(const QString& source, const QString& destination, int width, int height, int quality);

// The width and height of the video's picture, as its stream declares them; none for a
// file that is no readable video.
std::optional<QSize> dimensions(const QString& source);

}  // namespace video_frames
}  // namespace velm::platform
