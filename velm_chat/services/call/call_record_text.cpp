/*
 * Sorts call statuses, measures and prints a call's length, and builds the chat preview and the
 * record's JSON. durationSeconds yields the optional length that previewText and content take, and
 * formatDuration prints it inside the preview. Statuses are compared as exact lowercase text, so
 * an unlisted one is neither live nor terminal.
 */
#include "velm_chat/services/call/call_record_text.h"

#include "core/ordered_json.h"

namespace velm::chat::call_record_text {

bool isLiveCallStatus(const std::optional<QString>& status) {
    if (!status) return true;
    return *status == QLatin1String("ringing") || *status == QLatin1String("connecting") ||
           *status == QLatin1String("connected");
}

bool isTerminalCallStatus(const QString& status) {
    static const QStringList terminal{"ended", "missed", "declined", "cancelled", "failed", "busy"};
    return terminal.contains(status);
}

QString formatDuration(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    // 3723 seconds give 1 hour, 123 / 60 = 2 minutes and 3 seconds, printed 1:02:03. Minutes are
    // padded only behind an hour, so 7 seconds print as 0:07.
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const QString secs = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours == 0) return QString::number(minutes) + QLatin1Char(':') + secs;
    return QString::number(hours) + QLatin1Char(':') + QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0')) +
           QLatin1Char(':') + secs;
}

std::optional<qint64> durationSeconds(const std::optional<QDateTime>& connectedAt, const std::optional<QDateTime>& endedAt) {
    if (!connectedAt || !endedAt || !connectedAt->isValid() || !endedAt->isValid()) return std::nullopt;
    // Integer division drops the rest: 7999 ms count as 7 s. An end before the connection, as the
    // clocks of two devices may give, counts as 0.
    return std::max<qint64>((endedAt->toMSecsSinceEpoch() - connectedAt->toMSecsSinceEpoch()) / 1000, 0);
}

QString previewText(bool isOutgoing, std::optional<qint64> durationSecs, const QString& status) {
    if (status == QLatin1String("ended")) {
        QString text = isOutgoing ? QStringLiteral("Outgoing voice call") : QStringLiteral("Incoming voice call");
        // A call of 0 s or of unknown length shows its direction alone.
        if (durationSecs && *durationSecs >= 1) text += QStringLiteral(" · ") + formatDuration(*durationSecs);
        return text;
    }
    if (status == QLatin1String("missed")) return isOutgoing ? QStringLiteral("No answer") : QStringLiteral("Missed voice call");
    if (status == QLatin1String("declined")) {
        return isOutgoing ? QStringLiteral("Voice call declined") : QStringLiteral("Declined voice call");
    }
    // The side that was called reads a cancelled call as missed; busy below does the same.
    if (status == QLatin1String("cancelled")) {
        return isOutgoing ? QStringLiteral("Voice call cancelled") : QStringLiteral("Missed voice call");
    }
    if (status == QLatin1String("busy")) return isOutgoing ? QStringLiteral("Busy") : QStringLiteral("Missed voice call");
    // Takes "failed" and every status not named above.
    return QStringLiteral("Voice call failed");
}

QString content(const QString& status, const QString& callerId, const QString& calleeId, const QString& callId,
                std::optional<qint64> durationSecs) {
    core::OrderedJsonObject o{{QStringLiteral("k"), QStringLiteral("call")},
                              {QStringLiteral("kind"), QStringLiteral("audio")},
                              {QStringLiteral("status"), status},
                              {QStringLiteral("caller_id"), callerId},
                              {QStringLiteral("callee_id"), calleeId},
                              {QStringLiteral("call_id"), callId}};
    // A length of 0 is stored, though the preview leaves it out; only an unknown one has no key.
    if (durationSecs) o.insert(QStringLiteral("duration_secs"), QJsonValue(*durationSecs));
    return o.toJsonString();
}

}  // namespace velm::chat::call_record_text
