#pragma once

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace velm::core {

// A number cut toward zero into Int; none for NaN, an infinity or a value outside Int's
// range, whose cast would be undefined. Every number a peer, the server or a stored file
// gives that lands in an integer goes through here.
template <typename Int>
std::optional<Int> truncatedTo(double value) {
    static_assert(std::is_integral_v<Int>);
    const double cut = std::trunc(value);
    // Both bounds are powers of two (or 0), exact as doubles.
    constexpr double kLowest = double(std::numeric_limits<Int>::min());
    constexpr double kPastHighest = double(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (!(cut >= kLowest && cut < kPastHighest)) return std::nullopt;
    return static_cast<Int>(cut);
}

// A JSON number cut toward zero into Int; none for any other JSON value (a text included)
// and for a number outside Int's range.
template <typename Int = qint64>
std::optional<Int> jsonInteger(const QJsonValue& value) {
    if (!value.isDouble()) return std::nullopt;
    // An integer the document holds exactly, which past 2^53 a double would round.
    constexpr qint64 kNotExact = std::numeric_limits<qint64>::min();
    const qint64 exact = value.toInteger(kNotExact);
    if (exact != kNotExact) return std::in_range<Int>(exact) ? std::optional<Int>(Int(exact)) : std::nullopt;
    return truncatedTo<Int>(value.toDouble());
}

}  // namespace velm::core
