#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velm::chat {

// A paused, unsent voice note: its file, length and level samples. The composer state only
// holds it; the recorder makes it and the draft store keeps it as text.
struct VoiceDraft {
    // The longest length a draft is taken to have.
    static constexpr qint64 kMaxDurationMs = 24LL * 60 * 60 * 1000;
    // The preference key of a stored draft: this, the owner's id, "_" and the conversation id.
    static constexpr QLatin1String kKeyPrefix{"voice_draft_"};

    QString audioPath;
    qint64 durationMs = 0;
    QList<double> waveform;

    bool operator==(const VoiceDraft&) const = default;

    // {"audioPath":…,"durationMs":…,"waveform":[…]} in that order, without white space.
    QString encode() const;
    // None for text that is not such an object or has a field of the wrong type; a missing
    // or null waveform is empty, a fractional duration is truncated, one below 0 or above
    // kMaxDurationMs is taken as that bound.
    static std::optional<VoiceDraft> decode(const QString& text);
};

}  // namespace velm::chat
