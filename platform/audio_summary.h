#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velm::platform {

// What a voice note's bubble draws before it plays: its length and the peak amplitude of
// each of `bars` equal slices of it (0..1). Decodes the whole file on the calling thread
// (FFmpeg's libraries); none for a file with no decodable audio.
struct AudioSummary {
    qint64 durationMs = 0;
    QList<double> peaks;
};
std::optional<AudioSummary> summarizeAudio(const QString& path, int bars = 50);

}  // namespace velm::platform
