/*
 * Checks how DateTime values become database text and come back. UTC values are written with a Z
 * and local ones with a space and their offset, while text without an offset, such as SQLite's own
 * default time, reads as UTC. The parameterised tests repeat this in UTC and in Berlin, because
 * local values depend on the zone set for the process. Filters have to compare the resulting
 * mixture of forms as instants, and the last tests hold the local form against a slower reference
 * around zone transitions.
 */
#include "velm_chat/database/date_time_text.h"
#include "velm_chat/database/filter.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace velm;
using core::DateTime;
using chat::fromDatabaseText;
using chat::toDatabaseText;

namespace {

// The parameter is the zone name; each test sets it before building values, since toLocal and the
// written offset follow the zone in force.
class DateTimeStorage : public ::testing::TestWithParam<const char*>, public test::ChatDbFixture {};

TEST_P(DateTimeStorage, WrittenFormsReadBackAsTheSameValue) {
    test::ScopedTimeZone zone(GetParam());
    const bool berlin = QString(GetParam()) == "Europe/Berlin";
    struct Case { DateTime value; QString text; };
    // The offset is what keeps the repeated hour apart: 00:30Z and 01:30Z on 27 October are both
    // 02:30 in Berlin, the first at +02:00 and the second at +01:00. Microseconds are written only
    // when present, so 250 ms gives .250 and 5 µs more gives .250005.
    const Case cases[] = {
        {DateTime::utc(2024, 3, 1, 9, 5, 7, 250), "2024-03-01T09:05:07.250Z"},
        {DateTime::utc(2024, 3, 1, 9, 5, 7, 250, 5), "2024-03-01T09:05:07.250005Z"},
        {DateTime::utc(2024, 3, 1, 9, 5, 7, 250).toLocal(),
         berlin ? "2024-03-01T10:05:07.250 +01:00" : "2024-03-01T09:05:07.250 +00:00"},
        {DateTime::utc(2024, 7, 1, 9, 0, 0).toLocal(),
         berlin ? "2024-07-01T11:00:00.000 +02:00" : "2024-07-01T09:00:00.000 +00:00"},
        // The hour that repeats when summer time ends.
        {DateTime::utc(2024, 10, 27, 0, 30).toLocal(),
         berlin ? "2024-10-27T02:30:00.000 +02:00" : "2024-10-27T00:30:00.000 +00:00"},
        {DateTime::utc(2024, 10, 27, 1, 30).toLocal(),
         berlin ? "2024-10-27T02:30:00.000 +01:00" : "2024-10-27T01:30:00.000 +00:00"},
    };
    // Gives each case a message id of its own, so the lookups by id below find just the row of
    // that case.
    int n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(toDatabaseText(c.value), c.text);
        EXPECT_EQ(fromDatabaseText(c.text), c.value) << c.text.toStdString();
        // Through a row of the database as well.
        auto m = message(++n);
        m.deliveredAt = c.value;
        db->insert(m);
        // Reads the raw column first: a matching round trip alone would not show which text was
        // stored.
        EXPECT_EQ(db->select("SELECT delivered_at FROM messages WHERE id = ?", {test::testId('m', n)}).front().at(0),
                  chat::sqlite::SqlValue(c.text));
        auto back = db->selectSingleOrNull<chat::Message>("SELECT * FROM messages WHERE id = ?", {test::testId('m', n)});
        EXPECT_EQ(back->deliveredAt, c.value);
    }
}

TEST_P(DateTimeStorage, TextWithoutOffsetReadsAsUtc) {
    test::ScopedTimeZone zone(GetParam());
    struct Case { QString text; DateTime expected; };
    // An offset makes the result a local value whatever offset it names, and the instant is worked
    // out from it: 14:07:09 at -05:30 is 19:37:09 in UTC.
    const Case cases[] = {
        {"2024-03-01T09:05:07", DateTime::utc(2024, 3, 1, 9, 5, 7)},
        {"2024-03-05 13:07:09", DateTime::utc(2024, 3, 5, 13, 7, 9)},
        {"2024-03-05T14:07:09.120", DateTime::utc(2024, 3, 5, 14, 7, 9, 120)},
        {"2024-03-05T14:07:09.120Z", DateTime::utc(2024, 3, 5, 14, 7, 9, 120)},
        {"2024-03-05T14:07:09.120 +01:00", DateTime::utc(2024, 3, 5, 13, 7, 9, 120).toLocal()},
        {"2024-03-05T14:07:09.120+0100", DateTime::utc(2024, 3, 5, 13, 7, 9, 120).toLocal()},
        {"2024-03-05T14:07:09 -05:30", DateTime::utc(2024, 3, 5, 19, 37, 9).toLocal()},
        // A bare date ends in a sign and two digits: it reads as local midnight.
        {"2024-03-05", DateTime::local(2024, 3, 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(fromDatabaseText(c.text), c.expected) << c.text.toStdString();
    // A bare number is not taken for a timestamp, and empty text is an error, not an empty value.
    for (const char* bad : {"1709283907000", "yesterday", ""}) EXPECT_THROW(fromDatabaseText(bad), chat::DateTimeTextError);
}

TEST_P(DateTimeStorage, TheSqlDefaultTimeReadsAsUtc) {
    test::ScopedTimeZone zone(GetParam());
    db->insert(message(1));
    // The created_at column was not set by the message, so this is the text SQLite's default
    // wrote: a space in the middle, whole seconds and no offset.
    const QString stored = db->select("SELECT created_at FROM messages").front().at(0).toText();
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(stored).hasMatch()) << stored.toStdString();
    auto row = db->selectRows<chat::Message>("SELECT * FROM messages").front();
    EXPECT_TRUE(row.createdAt.isUtc());
    EXPECT_EQ(row.createdAt, fromDatabaseText(stored));
}

// Comparing the stored text would go wrong. A space sorts before T, so "2024-03-01 09:30:00" would
// fall below a bound of 09:00Z written with a T, although it is half an hour later.
TEST_P(DateTimeStorage, DateTimeFiltersCompareInstantsAcrossForms) {
    test::ScopedTimeZone zone(GetParam());
    // 09:00Z, 09:30Z and 08:45Z stored in the three forms.
    const char* stored[] = {"2024-03-01T10:00:00.000 +01:00", "2024-03-01 09:30:00", "2024-03-01T08:45:00.000Z"};
    for (int i = 0; i < 3; ++i) {
        db->insert(message(i + 1));
        db->execute("UPDATE messages SET created_at = ? WHERE id = ?", {stored[i], test::testId('m', i + 1)});
    }
    const auto& createdAt = chat::Message::schema().column("created_at");
    // The bound is 09:00Z in local form. The first row is exactly that instant and must be kept by
    // >=, the second is later, and the third, at 08:45Z, drops out.
    auto filter = chat::Filter::compare(createdAt, ">=", DateTime::utc(2024, 3, 1, 9).toLocal());
    EXPECT_EQ(filter.sql, "JULIANDAY(\"created_at\") >= JULIANDAY(?)");
    auto rows = db->select("SELECT id FROM messages WHERE " + filter.sql + " ORDER BY id", filter.params);
    // Stops the test on a wrong count, since the lines below index two rows.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value("id"), test::testId('m', 1));
    EXPECT_EQ(rows[1].value("id"), test::testId('m', 2));
}

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeStorage, ::testing::Values("UTC", "Europe/Berlin"));

// The stored form has room for hours and minutes only. Cutting off the 32 seconds would change the
// instant, so the value is refused.
TEST(DateTimeStorageOffsets, AnOffsetOfOddSecondsCannotBeStored) {
    // Local mean time of Amsterdam before 1892: +00:19:32.
    test::ScopedTimeZone zone("Europe/Amsterdam");
    try {
        toDatabaseText(DateTime::local(1850, 6, 1, 12));
        FAIL() << "stored";
    } catch (const chat::DateTimeTextError& e) {
        // Compares the first 44 characters, the constant part of the message; what follows is left
        // unchecked.
        EXPECT_EQ(QString(e.what()).left(44), "Cannot be mapped to SQL: Invalid UTC offset ");
    }
}

// The local form is built without a zone lookup per value; it must say what the zone says,
// across transitions (whole-hour and half-hour zones), sub-milliseconds, years before 1970,
// and after a change of zone within the same hour.
TEST(DateTimeStorageOffsets, TheLocalFormMatchesTheZoneAtEveryInstant) {
    // Builds the expected text from the value's own offset. The sign is taken off before dividing:
    // -210 minutes gives 3 and 30, printed as -03:30, where dividing the negative number would put
    // signs inside the fields.
    auto reference = [](const DateTime& v) {
        const int minutes = v.offsetMinutes();
        const int abs = minutes < 0 ? -minutes : minutes;
        return v.toIso8601String() + QString::asprintf(" %c%02d:%02d", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
    };
    struct Case { const char* zone; DateTime transition; };
    const Case cases[] = {
        {"Europe/Berlin", DateTime::utc(2024, 3, 31, 1)},
        {"Europe/Berlin", DateTime::utc(2024, 10, 27, 1)},
        {"Australia/Adelaide", DateTime::utc(2024, 4, 6, 16, 30)},
        {"Asia/Kolkata", DateTime::utc(1960, 1, 1)},
        {"America/St_Johns", DateTime::utc(2024, 11, 3, 4, 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        test::ScopedTimeZone zone(c.zone);
        // Runs through 301 instants from two and a half hours before the transition to as long
        // after it. Each step adds a minute and 1001 µs, so the digits below the millisecond vary
        // as well.
        for (qint64 step = -150; step <= 150; ++step) {
            const auto v = DateTime::fromMicrosecondsSinceEpoch(c.transition.microsecondsSinceEpoch() +
                                                                    step * 60 * 1000000 + step * 1001,
                                                                false);
            ASSERT_EQ(toDatabaseText(v), reference(v)) << step;
            // Reading back must restore the instant exactly, including in the hour that occurs
            // twice.
            ASSERT_EQ(fromDatabaseText(toDatabaseText(v)), v) << step;
        }
    }
    const auto noon = DateTime::utc(2024, 7, 1, 12).toLocal();
    // One instant is written under three zone settings in turn. An offset remembered from Berlin
    // would show in New York as +02:00 where -04:00 is due, and the return to Berlin checks the
    // opposite switch.
    for (const char* name : {"Europe/Berlin", "America/New_York", "Europe/Berlin"}) {
        test::ScopedTimeZone zone(name);
        EXPECT_EQ(toDatabaseText(noon), reference(noon)) << name;
    }
}

}  // namespace
