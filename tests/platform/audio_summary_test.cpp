/*
 * Summarises a generated half-silent, half-tone recording to check its length and peaks, then
 * checks that unusable input gives no summary.
 */
#include "platform/audio_summary.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_wav.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

namespace velm::platform {
namespace {

// One second of silence, then one second of a tone at half scale.
QString writeNote(const QString& path) {
    return test::writeWav(path, 16000, [](int i) { return i < 8000 ? qint16(0) : qint16(16384 * std::sin(i * 0.3)); });
}

TEST(AudioSummary, GivesTheLengthAndThePeaksOfEachSlice) {
    test::TempDir dir(false);
    const auto summary = summarizeAudio(writeNote(dir.file("note.wav")), 10);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->durationMs, 2000);
    // Ten slices of 2000 ms are 200 ms each: the first is all silence, the last all tone. An
    // amplitude of 16384 out of 32768 gives 0.5, with a tolerance because samples may miss the
    // crest.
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
