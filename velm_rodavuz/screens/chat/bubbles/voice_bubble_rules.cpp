#include "velm_rodavuz/screens/chat/bubbles/voice_bubble_rules.h"

#include "velm_chat/utils/waveform_placeholder.h"
#include "velm_rodavuz/utils/logger.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velm::app::voice_bubble_rules {

std::optional<WaveformGeometry> waveformGeometry(int n, double w, double h) {
    if (n <= 0 || w <= 0 || h <= 0) return std::nullopt;
    WaveformGeometry g;
    g.barWidth = std::clamp(w / (n + 0.5 * (n - 1)), 1.5, 3.0);
    g.gap = n >= 2 ? (w - n * g.barWidth) / (n - 1) : 0;
    return g;
}

int activeBarCount(int bars, double progress) { return int(std::ceil(bars * progress)); }

double positionToSeek(double x, double width) { return width <= 0 ? 0 : std::clamp(x / width, 0.0, 1.0); }

int barCountFor(double width) { return std::clamp(int(std::floor((width + 1) / 2.5)), 20, 60); }

namespace {
QList<double> defaultShape(int n) {
    QList<double> v;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / n;
        const double base = t > 0.2 && t < 0.8 ? 0.4 + 0.4 * (1 - std::abs(2 * t - 1)) : 0.3;
        v << std::clamp(base + 0.1 * (i % 3), 0.2, 1.0);
    }
    return v;
}

QList<double> resample(const QList<double>& s, int n) {
    const int m = int(s.size());
    if (m == n) return s;
    QList<double> v;
    for (int i = 0; i < n; ++i) {
        if (m < n) {
            const double p = double(i) * m / n;
            const int a = int(std::floor(p));
            const double lo = s[std::min(a, m - 1)];
            const double hi = s[std::min(a + 1, m - 1)];
            v << std::clamp(lo + (hi - lo) * (p - a), 0.0, 1.0);
        } else {
            const int from = int(std::floor(double(i) * m / n));
            const int to = std::max(from + 1, int(std::floor(double(i + 1) * m / n)));
            double sum = 0;
            for (int k = from; k < to; ++k) sum += s[k];
            v << std::clamp(sum / (to - from), 0.0, 1.0);
        }
    }
    return v;
}
}  // namespace

QList<double> prepareBars(const QList<double>& waveform, int n) {
    QList<double> v = waveform.isEmpty() ? defaultShape(n) : resample(waveform, n);
    const double top = v.isEmpty() ? 0 : *std::max_element(v.begin(), v.end());
    for (double& x : v) x = top == 0 ? 0.5 : x / top * 0.85 + 0.15;
    return v;
}

namespace {

std::optional<QList<double>> readWaveform(const QString& text, QString* error) {
    QList<double> v;
    if (text.startsWith(QLatin1Char('['))) {
        QJsonParseError parse;
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
        if (!doc.isArray()) {
            *error = parse.error != QJsonParseError::NoError ? parse.errorString() : QStringLiteral("not a list");
            return std::nullopt;
        }
        for (const QJsonValue& x : doc.array()) {
            if (!x.isDouble() || !std::isfinite(x.toDouble())) {
                *error = QStringLiteral("not a number");
                return std::nullopt;
            }
            v << x.toDouble();
        }
        return v;
    }
    for (const QString& piece : text.split(QLatin1Char(','))) {
        bool ok = false;
        const double x = piece.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(x)) {
            *error = QStringLiteral("invalid number \"") + piece.trimmed() + QLatin1Char('"');
            return std::nullopt;
        }
        v << x;
    }
    return v;
}

struct WaveformCache {
    struct Entry {
        std::optional<QString> text;
        QList<double> samples;
    };
    QHash<QString, Entry> entries;
    QStringList order;  // oldest first
    int parses = 0;
};

WaveformCache& waveformCache() {
    static WaveformCache cache;
    return cache;
}

}  // namespace

QList<double> parseWaveform(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return chat::placeholderWaveform();
    QString error;
    std::optional<QList<double>> v = readWaveform(*text, &error);
    if (v) return *v;
    Logger::warning(QStringLiteral("⚠️ Error parsing waveform data: ") + error + QStringLiteral(" (data: ") +
                    *text + QStringLiteral(")"));
    return chat::placeholderWaveform();
}

QList<double> cachedWaveform(const QString& messageId, const std::optional<QString>& text) {
    WaveformCache& cache = waveformCache();
    auto found = cache.entries.constFind(messageId);
    // A row whose waveform arrived later is read again rather than keeping the old samples.
    if (found != cache.entries.cend() && found->text == text) return found->samples;
    if (found == cache.entries.cend()) cache.order << messageId;
    ++cache.parses;
    QList<double> samples = parseWaveform(text);
    cache.entries.insert(messageId, WaveformCache::Entry{text, samples});
    if (cache.entries.size() > 50) {
        for (const QString& id : cache.order.mid(0, 10)) cache.entries.remove(id);
        cache.order.remove(0, 10);
    }
    return samples;
}

int waveformParseCount() { return waveformCache().parses; }

QString formatMsAsMinSec(qint64 ms) {
    const qint64 s = std::clamp<qint64>(ms, 0, 864000000) / 1000;
    return QString::number(s / 60) + QLatin1Char(':') + QString::number(s % 60).rightJustified(2, QLatin1Char('0'));
}

bool isSendingState(bool isMe, const QString& messageId, const QString& status, const std::optional<QString>& upload) {
    if (isMe && upload) {
        if (*upload == QLatin1String("cancelled") || *upload == QLatin1String("failed")) return false;
        if (*upload == QLatin1String("pending") || *upload == QLatin1String("uploading")) return true;
    }
    if (status == QLatin1String("pending") || status == QLatin1String("uploading") || status == QLatin1String("sending"))
        return true;
    return messageId.startsWith(QLatin1String("temp_"));
}

VoiceButton voiceButton(bool isMe, const std::optional<QString>& upload, const std::optional<QString>& download,
                        const QString& audioPath) {
    const bool remote = audioPath.startsWith(QLatin1String("http://")) || audioPath.startsWith(QLatin1String("https://"));
    if (isMe) {
        if (!upload) return VoiceButton::playPause;
        if (*upload == QLatin1String("uploading") || *upload == QLatin1String("pending")) return VoiceButton::uploadRing;
        if (*upload == QLatin1String("failed") || *upload == QLatin1String("cancelled")) return VoiceButton::resend;
        if (*upload == QLatin1String("completed")) return VoiceButton::playPause;
        return VoiceButton::play;
    }
    if (!download) return remote ? VoiceButton::download : VoiceButton::playPause;
    if (*download == QLatin1String("downloading")) return VoiceButton::downloadRing;
    if (*download == QLatin1String("pending")) return VoiceButton::download;
    if (*download == QLatin1String("failed") || *download == QLatin1String("cancelled")) return VoiceButton::retryDownload;
    if (*download == QLatin1String("completed")) return VoiceButton::playPause;
    return VoiceButton::play;
}

double displayProgress(bool isCurrent, double liveProgress, std::optional<qint64> listenedMs, std::optional<qint64> durationMs,
                       bool fullyPlayed, bool scrubbedWhileIdle) {
    if (isCurrent) return liveProgress;
    if (fullyPlayed && !scrubbedWhileIdle) return 0;
    if (!durationMs || *durationMs < 1) return 0;
    const qint64 p = std::clamp<qint64>(listenedMs.value_or(0), 0, *durationMs);
    return std::clamp(double(p) / double(*durationMs), 0.0, 1.0);
}

}  // namespace velm::app::voice_bubble_rules
