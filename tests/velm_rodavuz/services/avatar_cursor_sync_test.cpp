// Where the catch-up of friends' pictures leaves its cursor: a row whose picture failed to
// arrive must be asked for again by the next pass, so the cursor never passes it.
#include "velm_rodavuz/services/avatar_cursor_sync.h"

#include <gtest/gtest.h>

using velm::app::AvatarCursorSync;

TEST(AvatarCursorSync, TheCursorStopsJustBeforeTheOldestFailedRow) {
    const QString start = QStringLiteral("2026-12-16T15:00:00.000Z");
    struct Case {
        const char* name;
        QStringList failed;
        QString cursor;
    };
    const Case cases[] = {
        {"every row applied", {}, start},
        {"one failed", {"2026-12-16T14:00:00.500+00:00"}, "2026-12-16T14:00:00.499Z"},
        {"the oldest of several, whatever their order",
         {"2026-12-16T14:30:00Z", "2026-12-16T13:05:00.123456+00:00", "2026-12-16T14:10:00Z"},
         "2026-12-16T13:05:00.122Z"},
        {"a stamp in another zone", {"2026-12-16T16:00:00+02:00"}, "2026-12-16T13:59:59.999Z"},
        {"an unreadable stamp starts over", {"yesterday"}, "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AvatarCursorSync::nextCursor(start, c.failed), c.cursor);
    }
}
