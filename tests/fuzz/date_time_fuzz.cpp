// Fuzz target: date-time texts from the server and from stored rows, through the reader
// every time passes. Input bytes pick characters of the date forms, so that most texts are
// almost valid, or (first byte odd) fill the fields of a zoned text with any year of up to
// six digits. A time read lies within the range a 64-bit microsecond count holds, and a UTC
// one reads back from its own text unchanged.
#include "core/date_time.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr qint64 kMaxMicros = 8640000000000000000LL;

QString nearText(const uint8_t* data, size_t size) {
    static constexpr char16_t kNear[] = u"0123456789012345678901234567890123456789-+:TZz., 09-12-31T23:59:59.999999+";
    constexpr size_t kNearCount = sizeof kNear / sizeof *kNear - 1;
    QString text;
    for (size_t i = 1; i < size; ++i) text.append(QChar(kNear[data[i] % kNearCount]));
    return text;
}

QString fieldText(const uint8_t* data, size_t size) {
    auto byte = [&](size_t i) { return i < size ? int(data[i]) : 0; };
    const qint64 year = (qint64(byte(1)) << 16 | qint64(byte(2)) << 8 | byte(3)) % 1000000;
    const bool negative = byte(4) & 1, signedYear = byte(4) & 2;
    QString text = negative ? QStringLiteral("-") : signedYear ? QStringLiteral("+") : QString();
    text += QString::number(year).rightJustified(byte(4) & 4 ? 6 : 4, QLatin1Char('0'));
    auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    text += QLatin1Char('-') + two(1 + byte(5) % 13) + QLatin1Char('-') + two(byte(6) % 32);
    if (byte(7) & 1) return text;
    text += QLatin1Char(byte(7) & 2 ? ' ' : 'T') + two(byte(8) % 25) + QLatin1Char(':') + two(byte(9) % 60) +
            QLatin1Char(':') + two(byte(10) % 60);
    if (byte(7) & 4) text += QLatin1Char('.') + QString::number(byte(11) * 4099 % 10000000);
    switch (byte(12) % 4) {
    case 0:
        text += QLatin1Char('Z');
        break;
    case 1:
        text += QLatin1Char(byte(13) & 1 ? '-' : '+') + two(byte(14) % 100) + QLatin1Char(':') + two(byte(15) % 100);
        break;
    case 2:
        text += QLatin1Char(byte(13) & 1 ? '-' : '+') + two(byte(14) % 100);
        break;
    default:
        break;
    }
    for (size_t i = 16; i < size; ++i) text += QChar(char16_t(data[i]));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QString text = data[0] % 2 ? fieldText(data, size) : nearText(data, size);
    const std::optional<velm::core::DateTime> parsed = velm::core::DateTime::tryParse(text);
    if (!parsed) return 0;
    const qint64 micros = parsed->microsecondsSinceEpoch();
    if (micros < -kMaxMicros || micros > kMaxMicros) std::abort();
    const QString written = parsed->toIso8601String();
    (void)parsed->year();
    if (parsed->isUtc()) {
        const std::optional<velm::core::DateTime> back = velm::core::DateTime::tryParse(written);
        if (!back || back->microsecondsSinceEpoch() != micros || !back->isUtc()) std::abort();
    }
    return 0;
}
