#include "velm_chat/models/voice_draft.h"

#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace velm::chat {

QString VoiceDraft::encode() const {
    core::OrderedJsonArray samples;
    for (double v : waveform) samples.append(v);
    core::OrderedJsonObject o;
    o.insert(QStringLiteral("audioPath"), audioPath);
    o.insert(QStringLiteral("durationMs"), durationMs);
    o.insert(QStringLiteral("waveform"), samples);
    return o.toJsonString();
}

std::optional<VoiceDraft> VoiceDraft::decode(const QString& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue path = o.value(QStringLiteral("audioPath"));
    const QJsonValue duration = o.value(QStringLiteral("durationMs"));
    if (!path.isString() || !duration.isDouble() || !std::isfinite(duration.toDouble())) return std::nullopt;
    // A damaged preference may hold any number; only a bounded one becomes an integer.
    const double ms = std::clamp(std::trunc(duration.toDouble()), 0.0, double(VoiceDraft::kMaxDurationMs));
    VoiceDraft draft{path.toString(), qint64(ms), {}};
    const QJsonValue wave = o.value(QStringLiteral("waveform"));
    if (wave.isArray()) {
        for (const QJsonValue& v : wave.toArray()) {
            if (!v.isDouble()) return std::nullopt;
            draft.waveform.append(v.toDouble());
        }
    } else if (!wave.isUndefined() && !wave.isNull()) {
        return std::nullopt;
    }
    return draft;
}

}  // namespace velm::chat
