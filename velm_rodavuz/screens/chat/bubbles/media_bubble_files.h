#pragma once

#include <QString>

#include <optional>

namespace velm::app {

// The files a media bubble looks for on this device. A row's stored path is the sender's
// word, so it is resolved through the media path rule; a file named after a message exists
// only for ids of UUID form.
namespace media_bubble_files {

// The stored path made absolute, or the remote URL as it is; empty when there is none or
// the rule refuses it.
QString resolvedPath(const std::optional<QString>& stored);
// The resolved path when it names an existing local file, else empty.
QString existingLocalFile(const std::optional<QString>& stored);
// "video_thumbnails/thumb_" + id + ".jpg" in the support folder when it exists.
QString existingThumbnail(const QString& messageId);
// The downloaded copy of a remote video: "cached_videos/" + id + ".mp4", ".mov", ".avi" or
// ".webm", the first that exists.
QString cachedVideo(const QString& messageId);

// The cached copy of a remote document: "cached_documents/" + id + "_" + its safe name (id +
// ".bin" without one), when it exists inside that folder; else empty.
QString cachedDocument(const QString& messageId, const QString& safeName);

}  // namespace media_bubble_files
}  // namespace velm::app
