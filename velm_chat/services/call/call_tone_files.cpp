/*
 * Synthesises the call tones as 16-bit mono WAV files and hands out their paths. pathFor looks up
 * the tone's cadence, returns a file that already holds samples, and otherwise writes what pcmOf
 * computes. The files are the cache, so a changed cadence is not heard while an old file remains
 * in the folder.
 */
#include "velm_chat/services/call/call_tone_files.h"

#include "platform/app_folders.h"
#include "platform/audio_recorder.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace velm::chat::call_tone_files {

namespace {

constexpr int kRate = 16000;

// One tone: two mixed frequencies switched on and off, repeated.
struct Cadence {
    const char* file;
    double lowHz;
    double highHz;
    int onMs;
    int offMs;
    int repeats;
};

Cadence cadenceOf(Tone tone) {
    switch (tone) {
        case Tone::ringback: return {"ringback.wav", 440, 480, 2000, 4000, 1};  // loops
        // The callee's ring: short bursts, unlike the caller's ringback; loops.
        case Tone::ringtone: return {"ringtone.wav", 400, 450, 400, 200, 2};
        case Tone::busy: return {"busy.wav", 480, 620, 500, 500, 2};
        case Tone::hangup: return {"hangup.wav", 425, 425, 150, 100, 3};
    }
    return {"ringback.wav", 440, 480, 2000, 4000, 1};
}

// Busy, for example: 500 ms at 16000 Hz is 8000 samples on and 8000 off, twice, so 32000 samples
// or 64000 bytes.
QByteArray pcmOf(const Cadence& c) {
    QByteArray pcm;
    const int on = kRate * c.onMs / 1000;
    const int off = kRate * c.offMs / 1000;
    const int fade = kRate / 200;  // 5 ms, so the tone starts and stops without a click
    pcm.reserve((on + off) * c.repeats * 2);
    for (int r = 0; r < c.repeats; ++r) {
        for (int i = 0; i < on + off; ++i) {
            double v = 0;
            if (i < on) {
                const double t = double(i) / kRate;
                v = 0.5 * (std::sin(2 * std::numbers::pi * c.lowHz * t) + std::sin(2 * std::numbers::pi * c.highHz * t));
                // Half the sum of two sines stays within -1 to 1, and 0.4 lowers the peak to about
                // 13107 of 32767. The ramps span 80 samples at either end of the burst.
                v *= std::min({1.0, double(i) / fade, double(on - i) / fade}) * 0.4;
            }
            char sample[2];
            qToLittleEndian<qint16>(qint16(std::lround(v * 32767)), sample);
            pcm.append(sample, 2);
        }
    }
    return pcm;
}

}  // namespace

QString pathFor(Tone tone) {
    const Cadence c = cadenceOf(tone);
    const QString dir = QDir(platform::AppFolders::instance().temporary()).filePath(QStringLiteral("sounds"));
    const QString path = QDir(dir).filePath(QString::fromLatin1(c.file));
    // A plain PCM WAV header takes 44 bytes, so a file with only a header is written again, as is
    // a missing one, whose size reads as 0.
    if (QFileInfo(path).size() > 44) return path;
    if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
    platform::WavWriter writer;
    if (!writer.open(path, kRate, 1)) throw std::runtime_error("cannot write " + path.toStdString());
    writer.append(pcmOf(c));
    writer.close();
    return path;
}

}  // namespace velm::chat::call_tone_files
