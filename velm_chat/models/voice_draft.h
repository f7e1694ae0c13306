#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::chat {

// A paused, unsent voice note: its file, length and level samples. The composer state only
// holds it; the recorder makes it and the draft store keeps it as text.
struct VoiceDraft {
    QString audioPath;
    qint64 durationMs = 0;
    QList<double> waveform;

    bool operator==(const VoiceDraft&) const = default;

    // {"audioPath":…,"durationMs":…,"waveform":[…]} in that order, without white space.
    QString encode() const;
    // None for text that is not such an object or has a field of the wrong type; a missing
    // or null waveform is empty, a fractional duration is truncated.
    static std::optional<VoiceDraft> decode(const QString& text);
};

}  // namespace velm::chat
