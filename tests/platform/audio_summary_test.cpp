#include "platform/audio_summary.h"

#include "tests/support/temp_dir.h"

#include <QDataStream>
#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

namespace velm::platform {
namespace {

// A mono 16-bit WAV: one second of silence, then one second of a tone at half scale.
QString writeWav(const QString& path) {
    const int rate = 8000;
    QByteArray pcm;
    QDataStream out(&pcm, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    for (int i = 0; i < rate; ++i) out << qint16(0);
    for (int i = 0; i < rate; ++i) out << qint16(16384 * std::sin(i * 0.3));
    QByteArray wav;
    QDataStream w(&wav, QIODevice::WriteOnly);
    w.setByteOrder(QDataStream::LittleEndian);
    w.writeRawData("RIFF", 4);
    w << quint32(36 + pcm.size());
    w.writeRawData("WAVEfmt ", 8);
    w << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    w.writeRawData("data", 4);
    w << quint32(pcm.size());
    wav += pcm;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(wav);
    return path;
}

TEST(AudioSummary, GivesTheLengthAndThePeaksOfEachSlice) {
    test::TempDir dir(false);
    const auto summary = summarizeAudio(writeWav(dir.file("note.wav")), 10);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->durationMs, 2000);
    ASSERT_EQ(summary->peaks.size(), 10);
    EXPECT_EQ(summary->peaks[0], 0.0);
    EXPECT_NEAR(summary->peaks[9], 0.5, 0.01);

    QFile junk(dir.file("junk.m4a"));
    junk.open(QIODevice::WriteOnly);
    junk.write("not audio at all");
    junk.close();
    EXPECT_FALSE(summarizeAudio(junk.fileName()));
    EXPECT_FALSE(summarizeAudio(dir.file("missing.wav")));
    EXPECT_FALSE(summarizeAudio(dir.file("note.wav"), 0));
}

}  // namespace
}  // namespace velm::platform
