#include "velm_chat/database/date_time_text.h"

#include <QDateTime>
#include <QRegularExpression>

namespace velm::chat {

namespace {
// Seconds east of UTC of a local value, to the second (historical zones have odd offsets).
int offsetSeconds(const core::DateTime& value) {
    qint64 ms = value.millisecondsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc();
}

QString durationText(int seconds) {
    int abs = seconds < 0 ? -seconds : seconds;
    return QString::asprintf("%s%d:%02d:%02d.000000", seconds < 0 ? "-" : "", abs / 3600, (abs / 60) % 60,
                             abs % 60);
}
}  // namespace

QString toDatabaseText(const core::DateTime& value) {
    if (value.isUtc()) return value.toIso8601String();
    int offset = offsetSeconds(value);
    if (offset % 60 != 0) {
        throw DateTimeTextError("Cannot be mapped to SQL: Invalid UTC offset " + durationText(offset).toStdString());
    }
    int minutes = offset / 60;
    int abs = minutes < 0 ? -minutes : minutes;
    return value.toIso8601String() +
           QString::asprintf(" %c%02d:%02d", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
}

core::DateTime fromDatabaseText(const QString& text) {
    // An offset counts only after a time of day, so a bare date's "-dd" is not taken for one.
    static const QRegularExpression withOffset(QStringLiteral(R"(\d\d:\d\d(?::\d\d(?:[.,]\d+)?)? ?[+-]\d\d(?::?\d\d)?$)"));
    if (withOffset.match(text).hasMatch()) {
        if (auto parsed = core::DateTime::tryParse(text)) return parsed->toLocal();
    } else {
        QString utc = text.endsWith(QLatin1Char('Z')) ? text : text + QLatin1Char('Z');
        if (auto parsed = core::DateTime::tryParse(utc)) return parsed->toUtc();
        // A bare date carries no time to hang the zone on.
        if (auto parsed = core::DateTime::tryParse(text)) {
            return core::DateTime::utc(parsed->year(), parsed->month(), parsed->day());
        }
    }
    throw DateTimeTextError("Invalid date format: " + text.toStdString());
}

}  // namespace velm::chat
