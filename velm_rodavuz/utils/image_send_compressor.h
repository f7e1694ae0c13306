#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The one compression a picture passes before it is sent: a JPEG in the temporary folder
// whose longer edge is at most 3000 px at quality 90 (HD, "send_hd_<ms>_<name>.jpg") or
// 1600 px at quality 80 (Standard, "send_std_<ms>_<name>.jpg"). The answer is the path to
// send: the new file, or the given one when it is missing, not a picture, already within
// the tier by its name, or when the JPEG would not be smaller. Never throws; decoding,
// scaling and encoding run on a worker thread.
namespace image_send_compressor {

struct Tier {
    int maxEdge;
    int quality;
    const char* fileWord;
    const char* logWord;
};
inline constexpr Tier kHd{3000, 90, "hd", "HD"};
inline constexpr Tier kStandard{1600, 80, "std", "Standard"};
inline constexpr const Tier& tierFor(bool hd) { return hd ? kHd : kStandard; }

QCoro::Task<QString> compress(QString path, bool hd);

// The file's base name shows that this compression already made it within maxEdge.
bool alreadyCompressedWithin(const QString& path, int maxEdge);

// The worker's step, synchronous: the bytes decoded by their content, scaled down with
// area averaging when the longer edge is over maxEdge, written as a JPEG to output. False
// when they are no picture or the file could not be written.
bool encodeFile(const QString& source, const QString& output, int maxEdge, int quality);

}  // namespace image_send_compressor

}  // namespace velm::app
