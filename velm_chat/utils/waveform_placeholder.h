#pragma once

#include <QList>

namespace velm::chat {

// The shape a voice note stands in with when its waveform is missing or does not read:
// 50 samples alternating 0.3 (from the first) and 0.7.
QList<double> placeholderWaveform();

}  // namespace velm::chat
