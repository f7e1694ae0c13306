#include "velm_chat/database/date_time_text.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QRegularExpression>
#include <QStringBuilder>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace velm::chat {

namespace {
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int zoneOffsetAt(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).offsetFromUtc(); }

// Seconds east of UTC of a local value, to the second (historical zones have odd offsets).
// The zone lookup re-reads the zone file each time, so it is remembered per hour of UTC and
// per TZ setting: an hour whose two ends share an offset holds no transition.
int offsetSeconds(const core::DateTime& value) {
    struct Remembered {
        qint64 hour = std::numeric_limits<qint64>::min();
        int offset = 0;
        std::string zone;
    };
    thread_local Remembered remembered;
    const qint64 ms = value.millisecondsSinceEpoch();
    const qint64 hour = floorDiv(ms, 3600000);
    const char* tz = std::getenv("TZ");
    const std::string_view zone = tz ? std::string_view(tz) : std::string_view("\n");
    if (hour == remembered.hour && zone == remembered.zone) return remembered.offset;
    const int offset = zoneOffsetAt(ms);
    if (zoneOffsetAt(hour * 3600000) == offset && zoneOffsetAt(hour * 3600000 + 3599999) == offset) {
        remembered = Remembered{hour, offset, std::string(zone)};
    }
    return offset;
}

// The value's wall-clock text at the given offset, as DateTime::toIso8601String writes a
// local value (milliseconds, then microseconds when there are any), without a zone lookup.
QString wallClockText(const core::DateTime& value, int offset) {
    return core::DateTime::wallClockIsoText(value.microsecondsSinceEpoch() + qint64(offset) * 1000000);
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
    const char16_t suffix[] = {u' ', minutes < 0 ? u'-' : u'+', char16_t(u'0' + abs / 600), char16_t(u'0' + abs / 60 % 10),
                               u':', char16_t(u'0' + abs % 60 / 10), char16_t(u'0' + abs % 10)};
    // Built in one piece: appending to the exact-sized wall-clock text would grow it.
    return wallClockText(value, offset) % QStringView(suffix, qsizetype(std::size(suffix)));
}

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d) {
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + qint64(doe) - 719468;
}

// The text as UTF-16 code units or as UTF-8 bytes; only ASCII matters to the forms below.
template <typename Char>
struct TextOf {
    const Char* p;
    int n;
    char16_t operator[](int i) const { return char16_t(std::make_unsigned_t<Char>(p[i])); }
    int size() const { return n; }
};

// A fraction digit: QChar's rule for UTF-16 text as before; UTF-8 text that holds any other
// digit than ASCII leaves this form and is read again as UTF-16.
bool isFractionDigit(char16_t c, const char16_t*) { return QChar(c).isDigit(); }
bool isFractionDigit(char16_t c, const char*) { return c >= u'0' && c <= u'9'; }

template <typename Char>
int digits(const TextOf<Char>& t, int at, int n) {
    int v = 0;
    for (int i = at; i < at + n; ++i) {
        const char16_t c = t[i];
        if (c < u'0' || c > u'9') return -1;
        v = v * 10 + (c - u'0');
    }
    return v;
}

// The forms this database writes and SQLite's own, without a regular expression:
// YYYY-MM-DD(T| )HH:MM:SS[.f{1,}] then nothing, "Z", or [ ]±hh[:]mm / ±hh.
template <typename Char>
std::optional<core::DateTime> parseStandard(const TextOf<Char>& t) {
    const int n = t.size();
    if (n < 19 || t[4] != u'-' || t[7] != u'-' || (t[10] != u'T' && t[10] != u' ') || t[13] != u':' || t[16] != u':') {
        return std::nullopt;
    }
    const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
    const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > monthDays[mo - 1] + (mo == 2 && leap)) return std::nullopt;
    int i = 19;
    qint64 micro = 0;
    if (i < n && t[i] == u'.') {
        int scale = 100000, count = 0;
        for (++i; i < n && isFractionDigit(t[i], t.p); ++i, ++count) {
            if (scale > 0) micro += qint64(t[i] - u'0') * scale;
            scale /= 10;
        }
        if (count == 0) return std::nullopt;
    }
    bool local = false;
    qint64 offsetSeconds = 0;
    if (i < n && t[i] == u'Z') {
        ++i;
    } else if (i < n) {
        if (t[i] == u' ') ++i;
        if (i >= n || (t[i] != u'+' && t[i] != u'-')) return std::nullopt;
        const int sign = t[i] == u'-' ? -1 : 1;
        ++i;
        if (i + 2 > n) return std::nullopt;
        const int oh = digits(t, i, 2);
        i += 2;
        int om = 0;
        if (i < n && t[i] == u':') ++i;
        if (i < n) {
            if (i + 2 != n) return std::nullopt;
            om = digits(t, i, 2);
            i += 2;
        }
        if (oh < 0 || om < 0) return std::nullopt;
        offsetSeconds = sign * (qint64(oh) * 3600 + qint64(om) * 60);
        local = true;
    }
    if (i != n) return std::nullopt;
    const qint64 seconds = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s - offsetSeconds;
    return core::DateTime::fromMicrosecondsSinceEpoch(seconds * 1000000 + micro, !local);
}

// Stored texts already read on this thread, by their bytes: a column of one page or list
// often repeats a time (the SQL default's second), and a re-read meets the same ones again.
// Only the standard forms, whose value depends on the text alone (not on the zone).
class StandardTextCache {
public:
    std::optional<core::DateTime> read(QByteArrayView utf8) {
        if (utf8.size() > kMaxBytes) return parseStandard(TextOf<char>{utf8.data(), int(utf8.size())});
        Slot& slot = slots_[qHash(utf8) % kSlots];
        if (slot.size == utf8.size() && std::memcmp(slot.bytes, utf8.data(), size_t(utf8.size())) == 0) return slot.value;
        auto value = parseStandard(TextOf<char>{utf8.data(), int(utf8.size())});
        if (value) {
            slot.size = utf8.size();
            std::memcpy(slot.bytes, utf8.data(), size_t(utf8.size()));
            slot.value = *value;
        }
        return value;
    }

private:
    static constexpr qsizetype kMaxBytes = 40;
    static constexpr size_t kSlots = 64;
    struct Slot {
        qsizetype size = -1;
        char bytes[kMaxBytes];
        core::DateTime value;
    };
    Slot slots_[kSlots];
};
}  // namespace

core::DateTime fromDatabaseText(const QString& text) {
    if (auto fast = parseStandard(TextOf<char16_t>{reinterpret_cast<const char16_t*>(text.utf16()), int(text.size())})) {
        return *fast;
    }
    // Text ending in a sign and two digits (optionally ":mm") carries an offset and reads as
    // local time; a bare date ("2024-03-01") ends so too and reads as local midnight.
    static const QRegularExpression withOffset(QStringLiteral(R"( ?[+-]\d\d(?::?\d\d)?$)"));
    if (withOffset.match(text).hasMatch()) {
        if (auto parsed = core::DateTime::tryParse(text)) return parsed->toLocal();
    } else {
        QString utc = text.endsWith(QLatin1Char('Z')) ? text : text + QLatin1Char('Z');
        if (auto parsed = core::DateTime::tryParse(utc)) return parsed->toUtc();
    }
    throw DateTimeTextError("Invalid date format: " + text.toStdString());
}

core::DateTime fromDatabaseUtf8(QByteArrayView utf8) {
    thread_local StandardTextCache cache;
    if (auto fast = cache.read(utf8)) return *fast;
    return fromDatabaseText(QString::fromUtf8(utf8));
}

}  // namespace velm::chat
