#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::app {

// The standard size of a picture that is sent: its longer edge at most 1600 pixels, a JPEG
// of quality 80 in the temporary folder ("send_std_<ms>_<name>.jpg"). The answer is the
// path to send: the new file, or the given one when it is missing, not a picture, already
// compressed here, or when the JPEG would not be smaller. Never throws; the decoding runs
// on a worker thread.
namespace image_send_compressor {

inline constexpr int kMaxEdge = 1600;
inline constexpr int kQuality = 80;

QCoro::Task<QString> compress(QString path);

}  // namespace image_send_compressor

}  // namespace velm::app
