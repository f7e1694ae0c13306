#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::chat::media_size_limits {

// The one table of how large a media file may be, end to end: the pickers and the share
// screen refuse by it, the media sends check it before an upload starts, the download
// accepts what it allows, and the backend's "media_files" bucket stores as much.
inline constexpr qint64 kMegabyte = 1048576;
inline constexpr qint64 kImageMb = 30;
inline constexpr qint64 kVideoMb = 50;
inline constexpr qint64 kDocumentMb = 45;
// One stored object of the "media_files" bucket: the hosted backend's default limit, which
// the local backend's bucket carries too.
inline constexpr qint64 kStoredObjectBytes = 50 * kMegabyte;

// The stored size of a file of plainBytes once sealed: the container's header and one tag
// per segment of the writer.
qint64 sealedBytes(qint64 plainBytes);

// The megabytes a kind is said to allow, and the largest file that passes: the kind's
// megabytes, cut to what still fits one stored object once sealed. Voice notes and
// stickers have only the stored object's bound. None for a type that is not media.
struct Limit {
    qint64 megabytes;
    qint64 bytes;
};
std::optional<Limit> limitFor(const QString& type);

// Why an outgoing file of that type and size is not uploaded, in the words its picker
// uses; none when it passes.
std::optional<QString> refusalFor(const QString& type, qint64 bytes);

// The largest encrypted body a download of a media object accepts.
qint64 largestStoredBytes();

}  // namespace velm::chat::media_size_limits
