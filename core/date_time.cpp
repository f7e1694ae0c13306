/*
 * Turns instants, kept as microseconds since the epoch plus a UTC flag, into calendar fields and
 * ISO 8601 text, and reads such text back. Both directions have a quick path of plain integer
 * arithmetic and a slower one for the remaining cases: writing falls back to QDateTime for very
 * early dates, and parsing falls back to a regular expression. Local time gets its offset from
 * QDateTime. The flag changes only how an instant is shown, so a UTC and a local value can hold
 * the same microseconds.
 */
#include "core/date_time.h"

#include "core/clock.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace velm::core {

namespace {
// Rounds toward negative infinity where C++ division rounds toward zero, so times before 1970 keep
// a non-negative remainder: floorDiv(-1, 1000) is -1 and floorMod(-1, 1000) is 999.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

// QDateTime holds milliseconds, so the last three digits are lost here; callers that need them
// take them from the microseconds.
QDateTime qdt(qint64 micros, bool utc) {
    qint64 ms = floorDiv(micros, 1000);
    return utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
               : QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

qint64 msecsFromFields(bool utc, int y, int mo, int d, int h, int mi, int s) {
    QDate date(y, mo, d);
    QTime time(h, mi, s, 0);
    QDateTime dt = utc ? QDateTime(date, time, Qt::UTC) : QDateTime(date, time, Qt::LocalTime);
    return dt.toMSecsSinceEpoch();
}

qint64 microsFromFields(bool utc, int y, int mo, int d, int h, int mi, int s, int ms, int us) {
    return msecsFromFields(utc, y, mo, d, h, mi, s) * 1000 + qint64(ms) * 1000 + us;
}

// A read time lies within 100,000,000 days of the epoch (some 275,760 years either way): six
// year digits reach further, past what microseconds in 64 bits hold.
constexpr qint64 kMaxReadMsecs = 8640000000000000LL;
bool withinReadRange(qint64 msecs, qint64 slack = 0) {
    return msecs >= -kMaxReadMsecs - slack && msecs <= kMaxReadMsecs + slack;
}
// What an offset (at most 99:99) and a 24:00 can still move a time read from its fields.
constexpr qint64 kOffsetSlackMsecs = 6LL * 86400000;
}  // namespace

DateTime DateTime::fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc) {
    DateTime d;
    d.micros_ = micros;
    d.utc_ = isUtc;
    return d;
}

DateTime DateTime::fromMillisecondsSinceEpoch(qint64 ms, bool isUtc) {
    return fromMicrosecondsSinceEpoch(ms * 1000, isUtc);
}

// Keeps the instant, but of the zone only whether it was UTC: a value with a fixed offset or a
// named zone reads as local time afterwards.
DateTime DateTime::fromQDateTime(const QDateTime& dt) {
    return fromMillisecondsSinceEpoch(dt.toMSecsSinceEpoch(), dt.timeSpec() == Qt::UTC);
}

DateTime DateTime::utc(int y, int mo, int d, int h, int mi, int s, int ms, int us) {
    return fromMicrosecondsSinceEpoch(microsFromFields(true, y, mo, d, h, mi, s, ms, us), true);
}

DateTime DateTime::local(int y, int mo, int d, int h, int mi, int s, int ms, int us) {
    return fromMicrosecondsSinceEpoch(microsFromFields(false, y, mo, d, h, mi, s, ms, us), false);
}

DateTime DateTime::now() { return fromMicrosecondsSinceEpoch(clock().nowMicros(), false); }
DateTime DateTime::nowUtc() { return fromMicrosecondsSinceEpoch(clock().nowMicros(), true); }

qint64 DateTime::millisecondsSinceEpoch() const { return floorDiv(micros_, 1000); }

DateTime::Fields DateTime::fields() const {
    QDateTime dt = qdt(micros_, utc_);
    QDate date = dt.date();
    QTime time = dt.time();
    // Taken from the raw count because the QDateTime has dropped the microseconds. The floored
    // remainder also serves times before 1970: -1 gives 999999, matching the second 59 that qdt
    // shows.
    int subMicro = int(floorMod(micros_, 1000000));
    return Fields{date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(), subMicro};
}

// Each of these accessors converts the instant anew; code that needs several parts does the work
// once by calling fields().
int DateTime::year() const { return fields().year; }
int DateTime::month() const { return fields().month; }
int DateTime::day() const { return fields().day; }
int DateTime::hour() const { return fields().hour; }
int DateTime::minute() const { return fields().minute; }
int DateTime::second() const { return fields().second; }
int DateTime::millisecond() const { return fields().micro / 1000; }
int DateTime::microsecond() const { return fields().micro % 1000; }

int DateTime::offsetMinutes() const {
    if (utc_) return 0;
    return qdt(micros_, false).offsetFromUtc() / 60;
}

namespace {
// Writes value in decimal, zero-padded to width, at p; answers the end.
char16_t* putDigits(char16_t* p, quint64 value, int width) {
    // Twenty places hold the largest unsigned 64-bit value. The digits come out lowest first and
    // are then copied in reverse.
    char16_t digits[20];
    int n = 0;
    do {
        digits[n++] = char16_t(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) *p++ = u'0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Written by hand rather than through QString::asprintf: log lines and stored rows format
// a time each, and the formatted printf costs more than the rest of such a line.
QString isoText(qint64 y, int m, int d, int h, int mi, int s, int subMicro, bool zulu = false) {
    char16_t buffer[48];
    char16_t* p = buffer;
    // Four digits cover years 0 to 9999; others get a sign and at least six digits, so 12024 is
    // written +012024.
    if (y >= 0 && y <= 9999) {
        p = putDigits(p, quint64(y), 4);
    } else {
        *p++ = y < 0 ? u'-' : u'+';
        p = putDigits(p, quint64(y < 0 ? -y : y), 6);
    }
    *p++ = u'-';
    p = putDigits(p, quint64(m), 2);
    *p++ = u'-';
    p = putDigits(p, quint64(d), 2);
    *p++ = u'T';
    p = putDigits(p, quint64(h), 2);
    *p++ = u':';
    p = putDigits(p, quint64(mi), 2);
    *p++ = u':';
    p = putDigits(p, quint64(s), 2);
    *p++ = u'.';
    p = putDigits(p, quint64(subMicro / 1000), 3);
    // Milliseconds are written even when zero, the microsecond digits only when they say
    // something: 120000 gives .120 and 120005 gives .120005.
    if (subMicro % 1000 != 0) p = putDigits(p, quint64(subMicro % 1000), 3);
    if (zulu) *p++ = u'Z';
    return QString(reinterpret_cast<const QChar*>(buffer), p - buffer);
}

// 0001-01-01T00:00:00Z plus two days: from here on the civil arithmetic and QDate agree
// (QDate has no year 0) whatever the local offset.
constexpr qint64 kArithmeticFromMicros = -62135596800000000LL + 2 * 86400000000LL;

QString wallClockText(qint64 wallMicros, bool zulu) {
    // Flooring at both steps keeps the time of day non-negative. For -1 microsecond, seconds is
    // -1, subMicro 999999, days -1 and daySeconds 86399, which reads 1969-12-31T23:59:59.999999.
    const qint64 seconds = floorDiv(wallMicros, 1000000);
    const int subMicro = int(wallMicros - seconds * 1000000);
    const qint64 days = floorDiv(seconds, 86400);
    const int daySeconds = int(seconds - days * 86400);
    // Civil date of a day count (proleptic Gregorian).
    const qint64 z = days + 719468;
    // Days now count from 0000-03-01, and 146097 days make one 400-year cycle. Day 0 gives z
    // 719468, era 4 and doe 135080; then yoe is 369, doy 306, mp 10, d 1 and m 1, and y becomes
    // 369 + 1600 + 1 = 1970.
    const qint64 era = floorDiv(z, 146097);
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year; January and
    // February are 10 and 11 and belong to the next calendar year, hence the added 1 in y.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const qint64 y = qint64(yoe) + era * 400 + (m <= 2);
    return isoText(y, int(m), int(d), daySeconds / 3600, (daySeconds / 60) % 60, daySeconds % 60, subMicro, zulu);
}
}  // namespace

// The caller has already added any local offset, so the text carries no zone mark.
QString DateTime::wallClockIsoText(qint64 wallMicros) { return wallClockText(wallMicros, false); }

QString DateTime::toIso8601String() const {
    if (micros_ >= kArithmeticFromMicros) {
        if (utc_) return wallClockText(micros_, true);
        // The offset is added in seconds, not through offsetMinutes(), so an offset with odd
        // seconds still gives the right wall time.
        return wallClockText(micros_ + qint64(qdt(micros_, false).offsetFromUtc()) * 1000000, false);
    }
    const Fields f = fields();
    return isoText(f.year, f.month, f.day, f.hour, f.minute, f.second, f.micro, utc_);
}

QDateTime DateTime::toQDateTime() const { return qdt(micros_, utc_); }

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
qint64 daysFromCivil(int y, int m, int d) {
    // The reverse of the arithmetic in wallClockText, with years again starting in March. For
    // 2000-03-01, era is 5 and doe 0, so the result is 5 * 146097 - 719468 = 11017.
    y -= m <= 2;
    const qint64 era = floorDiv(y, 400);
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * unsigned(m + (m > 2 ? -3 : 9)) + 2) / 5 + unsigned(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// The form servers write, "YYYY-MM-DDTHH:MM:SS[.f…](Z|±hh[:mm])", read without the
// expression; anything else (or out of range) is left to it.
std::optional<DateTime> tryParseCommonUtc(QStringView t) {
    const qsizetype n = t.size();
    // The shortest text accepted has 19 characters of date and time plus a Z. This check also
    // keeps the fixed positions read below within the text.
    if (n < 20) return std::nullopt;
    auto digit = [&](qsizetype i) { return i < n && t[i] >= u'0' && t[i] <= u'9'; };
    auto num = [&](qsizetype i, int count) {
        int v = 0;
        for (int k = 0; k < count; ++k) v = v * 10 + (t[i + k].unicode() - u'0');
        return v;
    };
    for (qsizetype i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!digit(i)) return std::nullopt;
    }
    if (t[4] != u'-' || t[7] != u'-' || t[10] != u'T' || t[13] != u':' || t[16] != u':') return std::nullopt;
    const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    qsizetype i = 19;
    int micro = 0;
    if (i < n && (t[i] == u'.' || t[i] == u',')) {
        ++i;
        const qsizetype start = i;
        while (digit(i)) {
            // Digits past the sixth are skipped, not rounded, and the loop after it scales short
            // fractions up: .5 becomes 500000.
            if (i - start < 6) micro = micro * 10 + (t[i].unicode() - u'0');
            ++i;
        }
        if (i == start) return std::nullopt;
        for (qsizetype k = i - start; k < 6; ++k) micro *= 10;
    }
    qint64 offsetMinutes = 0;
    if (i < n && (t[i] == u'Z' || t[i] == u'z')) {
        ++i;
    } else if (i < n && (t[i] == u'+' || t[i] == u'-')) {
        const int sign = t[i] == u'-' ? -1 : 1;
        if (!digit(i + 1) || !digit(i + 2)) return std::nullopt;
        int om = 0;
        const int oh = num(i + 1, 2);
        i += 3;
        if (i < n && t[i] == u':') {
            if (!digit(i + 1) || !digit(i + 2)) return std::nullopt;
            om = num(i + 1, 2);
            i += 3;
        }
        offsetMinutes = sign * (qint64(oh) * 60 + om);
    } else {
        // Text without a zone means local time, which this path cannot work out, so it goes to the
        // expression.
        return std::nullopt;
    }
    if (i != n) return std::nullopt;
    // Hour 24 is turned away here, though tryParse accepts it as the end of a day.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap)) return std::nullopt;
    // The fields are wall time at the offset, so it is subtracted: 12:00+02:00 is 10:00 UTC.
    const qint64 seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetMinutes * 60;
    return DateTime::fromMicrosecondsSinceEpoch(seconds * 1000000 + micro, true);
}

}  // namespace

std::optional<DateTime> DateTime::tryParse(const QString& text) {
    if (auto common = tryParseCommonUtc(text)) return common;
    // Built once, on the first text the quick path refuses. Separators are optional and the year
    // takes four to six digits, so for 20240102 the match backs off from six year digits to four
    // to leave two each for month and day.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
    auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    int y = m.captured(1).toInt();
    int mo = m.captured(2).toInt();
    int d = m.captured(3).toInt();
    int h = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    int mi = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    int s = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    int micro = 0;
    if (!m.captured(7).isEmpty()) {
        QString frac = m.captured(7).left(6).leftJustified(6, QLatin1Char('0'));
        micro = frac.toInt();
    }
    if (mo < 1 || mo > 12 || h > 24 || mi > 59 || s > 59) return std::nullopt;
    // The first of the month tests the year alone, which rejects year 0; the day is then held
    // against that month's length.
    QDate date(y, mo, 1);
    if (!date.isValid() || d < 1 || d > date.daysInMonth()) return std::nullopt;
    // Any zone, Z or an offset, gives a UTC value; without one the fields are read as local time.
    bool hasZone = !m.captured(8).isEmpty();
    bool carry = h == 24;
    if (carry && (mi || s || micro)) return std::nullopt;
    // Checked in milliseconds first: their microseconds could overflow.
    const qint64 msecs = msecsFromFields(hasZone, y, mo, d, carry ? 0 : h, mi, s);
    // The slack lets through a time that its offset or 24:00 may yet bring into range. The largest
    // offset is 100 hours 39 minutes and 24:00 adds a day, together under six days.
    if (!withinReadRange(msecs, kOffsetSlackMsecs)) return std::nullopt;
    qint64 base = msecs * 1000;
    if (hasZone) {
        if (!m.captured(9).isEmpty()) {
            int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
            int oh = m.captured(10).toInt();
            int om = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
            base -= sign * (qint64(oh) * 60 + om) * 60 * 1000000;
        }
    }
    // 24:00 was read as 00:00 of the same day and is moved on here: 2024-02-28T24:00Z becomes
    // 2024-02-29T00:00Z.
    if (carry) base += qint64(24) * 3600 * 1000000;
    const qint64 micros = base + micro;
    // The exact limit, without slack, now that offset, carry and fraction are all in.
    if (micros < -kMaxReadMsecs * 1000 || micros > kMaxReadMsecs * 1000) return std::nullopt;
    return fromMicrosecondsSinceEpoch(micros, hasZone);
}

}  // namespace velm::core
