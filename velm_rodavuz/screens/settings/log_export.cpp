#include "velm_rodavuz/screens/settings/log_export.h"

#include "velm_chat/utils/log_store.h"

#include <QRegularExpression>

namespace velm::app::log_export {

namespace {

QString two(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

QString chats(int n) { return QString::number(n) + QStringLiteral(" chat") + (n == 1 ? QString() : QStringLiteral("s")); }

}  // namespace

QString fmtShort(const core::DateTime& at) {
    const core::DateTime l = at.toLocal();
    return QString::number(l.year()) + QLatin1Char('-') + two(l.month()) + QLatin1Char('-') + two(l.day()) +
           QLatin1Char(' ') + two(l.hour()) + QLatin1Char(':') + two(l.minute());
}

QString fmtFile(const core::DateTime& at) {
    const core::DateTime l = at.toLocal();
    return QString::number(l.year()) + two(l.month()) + two(l.day()) + QLatin1Char('-') + two(l.hour()) + two(l.minute());
}

QString localiseTimestamp(const QString& line) {
    const std::optional<core::DateTime> at = chat::LogStore::parseTimestamp(line);
    const qsizetype close = line.indexOf(QLatin1Char(']'), 1);
    if (!at || close < 0) return line;
    const core::DateTime l = at->toLocal();
    return QLatin1Char('[') + fmtShort(l) + QLatin1Char(':') + two(l.second()) + QLatin1Char('.') +
           QStringLiteral("%1").arg(l.millisecond(), 3, 10, QLatin1Char('0')) + QLatin1Char(']') + line.mid(close + 1);
}

QString fmtSize(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576) return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / 1048576, 'f', 1) + QStringLiteral(" MB");
}

QStringList filterLines(const QStringList& lines, const LineFilter& filter) {
    const QString query = filter.query.trimmed().toLower();
    const QString token = filter.level ? QLatin1Char('[') + *filter.level + QLatin1Char(']') : QString();
    QStringList out;
    for (const QString& line : lines) {
        const std::optional<core::DateTime> at = chat::LogStore::parseTimestamp(line);
        if (!at || at->isBefore(filter.from) || at->isAfter(filter.to)) continue;
        if (!token.isEmpty() && !line.contains(token)) continue;
        if (!query.isEmpty() && !line.toLower().contains(query)) continue;
        out << line;
    }
    return out;
}

QString maskSecrets(const QString& text) {
    // A JSON web token: three base64url parts, the first an encoded JSON header.
    static const QRegularExpression jwt(QStringLiteral(R"re(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)re"));
    static const QRegularExpression bearer(QStringLiteral(R"re((?i)\b(bearer)\s+[A-Za-z0-9._~+/=-]{8,})re"));
    // "apikey: …", "access_token=…", "\"refresh_token\":\"…\"", "private_key …".
    static const QRegularExpression field(QStringLiteral(
        R"re((?i)("?(?:api[_-]?key|access[_-]?token|refresh[_-]?token|token|secret|password|private[_-]?key|group[_-]?key|authorization)"?\s*[:=]\s*"?)([A-Za-z0-9._~+/=-]{12,}))re"));
    QString out = text;
    out.replace(jwt, QStringLiteral("[redacted]"));
    out.replace(bearer, QStringLiteral("\\1 [redacted]"));
    out.replace(field, QStringLiteral("\\1[redacted]"));
    return out;
}

QStringList renderLines(const QStringList& filtered) {
    QStringList out;
    out.reserve(filtered.size());
    for (const QString& line : filtered) out << maskSecrets(localiseTimestamp(line));
    return out;
}

QString renderForExport(const QStringList& filtered) { return renderLines(filtered).join(QLatin1Char('\n')); }

QString exportFileName(const core::DateTime& from, const core::DateTime& to) {
    return QStringLiteral("velm_logs_") + fmtFile(from) + QLatin1Char('_') + fmtFile(to) + QStringLiteral(".txt");
}

QString sendResultText(int sent, int queued, int failed) {
    if (queued > 0) {
        // Queued documents go out by themselves once the device is online: saying "failed"
        // would have the user send them again.
        QStringList parts;
        if (sent > 0) parts << QStringLiteral("Sent to ") + chats(sent);
        parts << (sent > 0 ? QStringLiteral("queued for ") : QStringLiteral("Logs queued for ")) + chats(queued) +
                     QStringLiteral(" (sent when back online)");
        if (failed > 0) parts << QString::number(failed) + QStringLiteral(" failed");
        return parts.join(QStringLiteral(", "));
    }
    const QString ending = sent == 1 ? QString() : QStringLiteral("s");
    if (failed == 0) return QStringLiteral("Logs sent to ") + QString::number(sent) + QStringLiteral(" chat") + ending;
    if (sent > 0)
        return QStringLiteral("Sent to ") + QString::number(sent) + QStringLiteral(" chat") + ending + QStringLiteral(", ") +
               QString::number(failed) + QStringLiteral(" failed");
    return QStringLiteral("Failed to send logs");
}

}  // namespace velm::app::log_export
