#pragma once

#include <QString>
#include <QtGlobal>

#include <compare>
#include <optional>

class QDateTime;

namespace velm::core {

// An instant with microseconds that remembers whether it is UTC or local time. Local
// values convert through the process time zone (TZ) when their fields are read.
class DateTime {
public:
    DateTime() = default;

    static DateTime fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc = false);
    static DateTime fromMillisecondsSinceEpoch(qint64 ms, bool isUtc = false);
    static DateTime fromQDateTime(const QDateTime& dt);
    // Fields in UTC or in local time; microsecond is 0..999999.
    static DateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int millisecond = 0, int microsecond = 0);
    static DateTime local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                          int millisecond = 0, int microsecond = 0);

    // Now, from the installed clock.
    static DateTime now();     // local
    static DateTime nowUtc();  // UTC

    qint64 microsecondsSinceEpoch() const { return micros_; }
    qint64 millisecondsSinceEpoch() const;
    bool isUtc() const { return utc_; }
    DateTime toUtc() const { return fromMicrosecondsSinceEpoch(micros_, true); }
    DateTime toLocal() const { return fromMicrosecondsSinceEpoch(micros_, false); }

    DateTime addMicroseconds(qint64 us) const { return fromMicrosecondsSinceEpoch(micros_ + us, utc_); }
    DateTime addMilliseconds(qint64 ms) const { return addMicroseconds(ms * 1000); }
    DateTime addSeconds(qint64 s) const { return addMicroseconds(s * 1000000); }
    qint64 differenceMs(const DateTime& other) const { return (micros_ - other.micros_) / 1000; }

    // Fields in this value's own zone (UTC or local).
    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;
    int millisecond() const;
    int microsecond() const;
    // Minutes east of UTC at this instant; 0 for UTC values.
    int offsetMinutes() const;

    // "YYYY-MM-DDTHH:MM:SS.mmm" plus three more digits when the microseconds are not zero,
    // plus "Z" for UTC values.
    QString toIso8601String() const;
    // The same text, without a zone suffix, of a wall-clock reading given as microseconds
    // since 1970-01-01T00:00 on that clock.
    static QString wallClockIsoText(qint64 wallMicros);
    QDateTime toQDateTime() const;

    // ISO-8601 date, optional "T" or " " and time (fractions up to microseconds), optional
    // "Z" or +hh[:mm] / -hh[:mm]. With a zone the result is UTC, without one local.
    static std::optional<DateTime> tryParse(const QString& text);

    bool isBefore(const DateTime& o) const { return micros_ < o.micros_; }
    bool isAfter(const DateTime& o) const { return micros_ > o.micros_; }
    // Same instant and same zone kind.
    bool operator==(const DateTime& o) const { return micros_ == o.micros_ && utc_ == o.utc_; }
    bool isAtSameMomentAs(const DateTime& o) const { return micros_ == o.micros_; }

private:
    struct Fields {
        int year, month, day, hour, minute, second, micro;
    };
    Fields fields() const;

    qint64 micros_ = 0;
    bool utc_ = true;
};

}  // namespace velm::core
