/*
 * Builds a fixed zigzag of samples: even indexes give 0.3, odd ones 0.7.
 */
#include "velm_chat/utils/waveform_placeholder.h"

namespace velm::chat {

QList<double> placeholderWaveform() {
    QList<double> samples;
    samples.reserve(50);
    for (int i = 0; i < 50; ++i) samples << (i % 2 == 0 ? 0.3 : 0.7);
    return samples;
}

}  // namespace velm::chat
