#pragma once

#include "velm_chat/crypto/media_container.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::chat::media_size_limits {

// The one table of how large a media file may be, end to end: the pickers, the share
// hand-off and the media sends refuse by it before an upload starts, the download accepts
// what it allows once sealed, and the backend's "media_files" bucket stores as much.
inline constexpr qint64 kMegabyte = 1048576;
inline constexpr qint64 kImageMb = 30;
inline constexpr qint64 kVideoMb = 50;
inline constexpr qint64 kDocumentMb = 45;
// Voice notes, audio and stickers have no limit of their own: the largest kind's.
inline constexpr qint64 kOtherMb = 50;

// The stored size of a file of plainBytes once sealed: the container's header and one tag
// per segment of the writer.
constexpr qint64 sealedBytes(qint64 plainBytes) {
    const qint64 segment = crypto::media_container::kWriterSegmentBytes;
    const qint64 segments = plainBytes == 0 ? 1 : (plainBytes + segment - 1) / segment;
    return crypto::media_container::kHeaderBytes + plainBytes + segments * crypto::media_container::kTagBytes;
}

// One stored object of the "media_files" bucket: the largest file the table lets through,
// sealed (52 429 653 bytes). The local backend's bucket and its storage bodies carry as much.
inline constexpr qint64 kStoredObjectBytes = sealedBytes(kVideoMb * kMegabyte);
static_assert(kVideoMb >= kImageMb && kVideoMb >= kDocumentMb && kVideoMb >= kOtherMb);

// The megabytes a kind allows and the largest file in bytes that passes (a file of exactly
// the limit passes). None for a type that is not media.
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
