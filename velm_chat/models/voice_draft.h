#pragma once

#include <QString>
#include <QtGlobal>

namespace velm::chat {

// A paused, unsent voice note. The composer state only holds it; the recorder makes and
// reads it.
struct VoiceDraft {
    QString audioPath;
    qint64 durationMs = 0;
    QString waveform;

    bool operator==(const VoiceDraft&) const = default;
};

}  // namespace velm::chat
