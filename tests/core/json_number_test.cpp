#include "core/json_number.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velm;

// What a peer or the server may put where an integer is expected: each lands in range or
// is refused, never cast out of range.
TEST(JsonNumber, AnyNumberLandsInRangeOrIsRefused) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    struct Case {
        const char* name;
        QJsonValue value;
        std::optional<qint64> asInt64;
        std::optional<int> asInt;
    };
    const Case cases[] = {
        {"an integer", 42, 42, 42},
        {"a real, cut toward zero", 7.9, 7, 7},
        {"a negative real, cut toward zero", -7.9, -7, -7},
        {"NaN", std::nan(""), std::nullopt, std::nullopt},
        {"+inf", std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
        {"-inf", -std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt},
        {"1e300", 1e300, std::nullopt, std::nullopt},
        {"-1e300", -1e300, std::nullopt, std::nullopt},
        {"2^63", 9223372036854775808.0, std::nullopt, std::nullopt},
        {"-2^63", -9223372036854775808.0, kMin, std::nullopt},
        {"the largest integer, held exactly", QJsonValue(kMax), kMax, std::nullopt},
        {"past int", 2147483648.0, 2147483648LL, std::nullopt},
        {"int's lowest", -2147483648.0, -2147483648LL, std::numeric_limits<int>::min()},
        {"a text of digits", QStringLiteral("12"), std::nullopt, std::nullopt},
        {"a text", QStringLiteral("NaN"), std::nullopt, std::nullopt},
        {"true", true, std::nullopt, std::nullopt},
        {"null", QJsonValue::Null, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::jsonInteger(c.value), c.asInt64);
        EXPECT_EQ(core::jsonInteger<int>(c.value), c.asInt);
    }
    // As parsed from a document, which holds an integer exactly; a number past a double's
    // range is no document at all.
    const std::pair<const char*, std::optional<qint64>> texts[] = {
        {"1e300", std::nullopt}, {"-1e300", std::nullopt}, {"9223372036854775807", kMax}, {"9223372036854775808", std::nullopt}, {"-12", -12},
        {"\"12\"", std::nullopt}};
    for (const auto& [text, expected] : texts) {
        SCOPED_TRACE(text);
        const QJsonDocument parsed = QJsonDocument::fromJson(QByteArray("[") + text + "]");
        ASSERT_TRUE(parsed.isArray());
        EXPECT_EQ(core::jsonInteger(parsed.array().at(0)), expected);
    }
    EXPECT_TRUE(QJsonDocument::fromJson("[1e999]").isNull());
}
