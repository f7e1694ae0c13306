#include "core/date_time.h"
#include "core/ordered_json.h"
#include "core/thread_context.h"
#include "tests/support/temp_dir.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

using namespace velm;
using core::DateTime;

TEST(OrderedJson, KeepsInsertionOrderAndReplacesInPlace) {
    core::OrderedJsonObject o{{"v", 2}, {"owner", "abc"}, {"enc", true}};
    o.insert("epoch", QJsonValue::Null);
    o.insert("owner", "x\"y");
    core::OrderedJsonObject inner{{"z", 1}, {"a", QJsonArray{1, "two"}}};
    o.insert("inner", inner);
    EXPECT_EQ(o.toJson(), R"({"v":2,"owner":"x\"y","enc":true,"epoch":null,"inner":{"z":1,"a":[1,"two"]}})");
    EXPECT_EQ(core::OrderedJsonObject().toJson(), "{}");
    EXPECT_EQ(core::compactJson(QJsonValue(1.5)), "1.5");
}

TEST(OrderedJson, ReadsObjectKeysInTheOrderTheyStand) {
    // Escapes, quotes and brackets inside strings and nested values must not end a key early.
    EXPECT_EQ(core::objectKeysInOrder(R"( {"😂":["a"], "b\"}":{"x":[1,{"y":"]"}]}, "a":"}", "😂":[]} )"),
              (QStringList{"😂", "b\"}", "a"}));
    EXPECT_EQ(core::objectKeysInOrder("{}"), QStringList());
    EXPECT_EQ(core::objectKeysInOrder("[1]"), QStringList());
    EXPECT_EQ(core::objectKeysInOrder("{\"a\":"), QStringList());
}

TEST(DateTimeText, FormatsUtcAndLocalWithOptionalMicroseconds) {
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        test::ScopedTimeZone zone(tz);
        EXPECT_EQ(DateTime::utc(2025, 3, 1, 10, 20, 30, 123).toIso8601String(), "2025-03-01T10:20:30.123Z");
        EXPECT_EQ(DateTime::utc(2025, 3, 1, 10, 20, 30, 123, 456).toIso8601String(), "2025-03-01T10:20:30.123456Z");
        EXPECT_EQ(DateTime::local(2025, 7, 1, 8, 0, 0).toIso8601String(), "2025-07-01T08:00:00.000");
    }
}

// The text is written digit by digit: padding, the sign of years outside 0000-9999 and the
// days before 1970 must come out as the printf form wrote them.
TEST(DateTimeText, FormatsEveryYearRangeAndTheSubMillisecondDigits) {
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        DateTime value;
        const char* text;
    };
    const Case cases[] = {
        {DateTime::utc(1969, 12, 31, 23, 59, 59, 999, 1), "1969-12-31T23:59:59.999001Z"},
        {DateTime::utc(1, 1, 1, 0, 0, 0, 0, 5), "0001-01-01T00:00:00.000005Z"},
        {DateTime::utc(10000, 2, 29, 7, 8, 9, 10), "+010000-02-29T07:08:09.010Z"},
        {DateTime::utc(-1, 6, 1), "-000001-06-01T00:00:00.000Z"},
        {DateTime::utc(2025, 7, 1, 12).toLocal(), "2025-07-01T14:00:00.000"},
        {DateTime::utc(2025, 1, 1, 12, 0, 0, 0, 40).toLocal(), "2025-01-01T13:00:00.000040"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.toIso8601String(), QString::fromUtf8(c.text)) << c.text;
}

TEST(DateTimeText, LocalFieldsFollowTheZoneIncludingDaylightSaving) {
    test::ScopedTimeZone zone("Europe/Berlin");
    auto summer = DateTime::utc(2025, 7, 1, 12).toLocal();
    EXPECT_EQ(summer.hour(), 14);
    EXPECT_EQ(summer.offsetMinutes(), 120);
    auto winter = DateTime::utc(2025, 1, 1, 12).toLocal();
    EXPECT_EQ(winter.hour(), 13);
    // 2025-03-30 02:30 local does not exist; 01:59:59 + 1 s is 03:00:00.
    auto before = DateTime::local(2025, 3, 30, 1, 59, 59);
    EXPECT_EQ(before.addSeconds(1).hour(), 3);
}

TEST(DateTimeText, ParsesTheIsoForms) {
    test::ScopedTimeZone zone("Europe/Berlin");
    struct Case { const char* text; bool ok; bool utc; qint64 micros; };
    const qint64 base = DateTime::utc(2025, 3, 1, 10, 20, 30).microsecondsSinceEpoch();
    const Case cases[] = {
        {"2025-03-01T10:20:30Z", true, true, base},
        {"2025-03-01T10:20:30.123456Z", true, true, base + 123456},
        {"2025-03-01T10:20:30.1234567Z", true, true, base + 123456},
        {"2025-03-01 10:20:30", true, false, base - 3600000000LL},
        {"2025-03-01T11:20:30+01:00", true, true, base},
        {"2025-03-01T09:20:30-0100", true, true, base},
        {"2025-03-01 10:20:30 +00:00", true, true, base},
        {"2025-02-30T10:20:30Z", false, false, 0},
        {"garbage", false, false, 0},
        {"", false, false, 0},
    };
    for (const auto& c : cases) {
        auto parsed = DateTime::tryParse(QString::fromUtf8(c.text));
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->isUtc(), c.utc) << c.text;
        EXPECT_EQ(parsed->microsecondsSinceEpoch(), c.micros) << c.text;
    }
}

// The zoned form servers write is read without the expression; its edges must agree with
// the fields they name.
TEST(DateTimeText, ParsesTheZonedServerFormAtItsEdges) {
    struct Case { const char* text; std::optional<DateTime> expected; };
    const Case cases[] = {
        {"2024-02-29T00:00:00Z", DateTime::utc(2024, 2, 29)},
        {"2000-02-29T23:59:59Z", DateTime::utc(2000, 2, 29, 23, 59, 59)},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-01T23:60:00Z", std::nullopt},
        {"2025-01-01T24:00:00Z", DateTime::utc(2025, 1, 2)},
        {"1969-12-31T23:59:59.999999Z", DateTime::utc(1969, 12, 31, 23, 59, 59, 999, 999)},
        {"0001-01-01T00:00:00Z", DateTime::utc(1, 1, 1)},
        {"2025-03-01T10:20:30.5z", DateTime::utc(2025, 3, 1, 10, 20, 30, 500)},
        {"2025-03-01T10:20:30,25Z", DateTime::utc(2025, 3, 1, 10, 20, 30, 250)},
        {"2025-03-01T10:20:30.Z", std::nullopt},
        {"2025-03-01T15:20:30+05", DateTime::utc(2025, 3, 1, 10, 20, 30)},
        {"2025-03-01T09:50:30.000001-00:30", DateTime::utc(2025, 3, 1, 10, 20, 30, 0, 1)},
        {"2025-03-01T00:20:30+14:00", DateTime::utc(2025, 2, 28, 10, 20, 30)},
        {"2025-03-01T10:20:30+01:0", std::nullopt},
        {"2025-03-01T10:20:30Z ", std::nullopt},
        {"2025-03-01T1a:20:30Z", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = DateTime::tryParse(QString::fromUtf8(c.text));
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        }
    }
}

// Six year digits reach past the microseconds a 64-bit time holds: a read time stays within
// 100,000,000 days of the epoch (to +275760-09-13 either way), in every form and zone.
TEST(DateTimeText, ReadsSixDigitYearsOnlyWithinTheRange) {
    const qint64 edge = 8640000000000000000LL;
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        test::ScopedTimeZone zone(tz);
        struct Case { const char* text; std::optional<qint64> micros; };
        const Case cases[] = {
            {"+275760-09-13T00:00:00Z", edge},
            {"+275760-09-13T00:00:00.000001Z", std::nullopt},
            {"+275760-09-13T01:00:00+01:00", edge},
            {"+275760-09-13T00:00:00-01:00", std::nullopt},
            // Before year 1 the years count as QDate's do, without a year 0.
            {"-271822-04-20T00:00:00Z", -edge},
            {"-271822-04-19T23:59:59.999999Z", std::nullopt},
            {"+999999-12-31T23:59:59Z", std::nullopt},
            {"999999-12-31T23:59:59Z", std::nullopt},
            {"-999999-01-01T00:00:00Z", std::nullopt},
            {"+999999-12-31T23:59:59", std::nullopt},
            {"+999999-12-31", std::nullopt},
            {"+012345-06-07T08:09:10Z", DateTime::utc(12345, 6, 7, 8, 9, 10).microsecondsSinceEpoch()},
        };
        for (const auto& c : cases) {
            const auto parsed = DateTime::tryParse(QString::fromUtf8(c.text));
            ASSERT_EQ(parsed.has_value(), c.micros.has_value()) << c.text << " " << tz;
            if (c.micros) {
                EXPECT_EQ(parsed->microsecondsSinceEpoch(), *c.micros) << c.text << " " << tz;
            }
        }
        const DateTime last = DateTime::fromMicrosecondsSinceEpoch(edge, true);
        EXPECT_EQ(DateTime::tryParse(last.toIso8601String()), last) << tz;
    }
}

TEST(DateTimeText, RoundTripsThroughText) {
    for (const char* tz : {"UTC", "Europe/Berlin"}) {
        test::ScopedTimeZone zone(tz);
        for (auto dt : {DateTime::utc(2024, 10, 27, 0, 30, 0, 5, 7), DateTime::local(2024, 10, 27, 2, 30, 0, 999),
                        DateTime::local(1969, 12, 31, 23, 59, 59, 1)}) {
            auto back = DateTime::tryParse(dt.toIso8601String());
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, dt) << qPrintable(dt.toIso8601String()) << " " << tz;
        }
    }
}

struct Counter { int n = 0; };

TEST(ThreadContextState, EachThreadHasItsOwn) {
    core::ThreadContext::local<Counter>().n = 5;
    int seenInThread = -1;
    QThread* t = QThread::create([&] { seenInThread = core::ThreadContext::local<Counter>().n; });
    t->start();
    t->wait();
    delete t;
    EXPECT_EQ(seenInThread, 0);
    EXPECT_EQ(core::ThreadContext::local<Counter>().n, 5);
    core::ThreadContext::reset<Counter>();
    EXPECT_EQ(core::ThreadContext::local<Counter>().n, 0);
}

struct OtherCounter { int n = 0; };

TEST(ThreadContextState, AResetDropsOnlyItsOwnTypesValue) {
    Counter& counter = core::ThreadContext::local<Counter>();
    counter.n = 3;
    core::ThreadContext::local<OtherCounter>().n = 4;
    EXPECT_EQ(&core::ThreadContext::local<Counter>(), &counter);
    core::ThreadContext::reset<OtherCounter>();
    EXPECT_EQ(&core::ThreadContext::local<Counter>(), &counter);
    EXPECT_EQ(core::ThreadContext::local<Counter>().n, 3);
    EXPECT_EQ(core::ThreadContext::local<OtherCounter>().n, 0);
    core::ThreadContext::local<OtherCounter>().n = 6;
    core::ThreadContext::reset<Counter>();
    EXPECT_EQ(core::ThreadContext::local<Counter>().n, 0);
    EXPECT_EQ(core::ThreadContext::local<OtherCounter>().n, 6);
    core::ThreadContext::reset<OtherCounter>();
    // A thread that ends drops its values; one started after it begins with fresh ones.
    for (int round = 0; round < 2; ++round) {
        int seen = -1;
        QThread* t = QThread::create([&] {
            seen = core::ThreadContext::local<Counter>().n;
            core::ThreadContext::local<Counter>().n = 9;
        });
        t->start();
        t->wait();
        delete t;
        EXPECT_EQ(seen, 0);
    }
    EXPECT_EQ(core::ThreadContext::local<Counter>().n, 0);
}
