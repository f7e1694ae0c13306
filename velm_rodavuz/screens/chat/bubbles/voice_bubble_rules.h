#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace velm::chat {
struct Message;
}

namespace velm::app::voice_bubble_rules {

// The strip's geometry for n bars in a width: bars justified across the whole width.
struct WaveformGeometry {
    double barWidth = 0;
    double gap = 0;
    double centre(int i) const { return i * (barWidth + gap) + barWidth / 2; }
};
std::optional<WaveformGeometry> waveformGeometry(int bars, double width, double height);
// Bars drawn in the played colour: ceil(n x progress).
int activeBarCount(int bars, double progress);
// The fraction a pointer at x picks in a strip of this width, clamped to 0..1.
double positionToSeek(double x, double width);

// 20 to 60 bars for the strip's width.
int barCountFor(double width);
// The row's samples resampled to n bars and normalised into 0.15..1 (all 0.5 when silent);
// the default shape when there are none.
QList<double> prepareBars(const QList<double>& waveform, int n);
// The row's stored waveform text: a JSON array of numbers or numbers between commas; the
// placeholder shape when absent or unreadable (an unreadable one is logged).
QList<double> parseWaveform(const std::optional<QString>& text);
// parseWaveform read once per message and text; the 50 latest messages are kept, the 10 oldest
// leaving together.
QList<double> cachedWaveform(const QString& messageId, const std::optional<QString>& text);
// How many texts cachedWaveform has parsed since the program started.
int waveformParseCount();

// "m:ss", minutes unpadded, clamped to 0..240 h.
QString formatMsAsMinSec(qint64 ms);

// The note is still on its way to the server.
bool isSendingState(bool isMe, const QString& messageId, const QString& status, const std::optional<QString>& uploadStatus);

// What the round button shows for a note that is not sending.
enum class VoiceButton { uploadRing, resend, playPause, play, download, downloadRing, retryDownload };
VoiceButton voiceButton(bool isMe, const std::optional<QString>& uploadStatus, const std::optional<QString>& downloadStatus,
                        const QString& audioPath);

// The bubble's position as a fraction: the live one when current, else the stored one
// (none for a note heard to the end, unless the user scrubbed it while idle).
double displayProgress(bool isCurrent, double liveProgress, std::optional<qint64> listenedMs,
                       std::optional<qint64> durationMs, bool fullyPlayed, bool scrubbedWhileIdle);

}  // namespace velm::app::voice_bubble_rules
