// The gallery's window of a conversation's pictures and videos: read around any of them
// and walked out page by page to both ends, it holds every such row once, in the index's
// order (time, then rowid), rows of one instant across the types included; every read
// seeks its place in the index.
#include "velm_chat/database/media_window_query.h"

#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/chat_database.h"

#include <gtest/gtest.h>

using namespace velm;

namespace {

const QStringList kTypes{QStringLiteral("image"), QStringLiteral("video")};

class MediaWindowQueryTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    // Rows are stored in the order added, so a later row of the same instant has the larger rowid.
    void add(int n, const char* type, int minute, const QString& chat = test::kChat1, bool deleted = false) {
        auto m = message(n, chat);
        m.type = QString::fromLatin1(type);
        m.mediaPath = QStringLiteral("image_messages/%1.jpg").arg(n);
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(1700000000000LL + minute * 60000LL, true);
        m.isDeleted = deleted;
        db->insert(m);
    }
    static QStringList ids(const std::vector<chat::Message>& rows) {
        QStringList out;
        for (const auto& m : rows) out << m.id;
        return out;
    }
    // The window around the row, then pages of `page` read past each end until none is left.
    QStringList walkedOut(const QString& id, int each, int page) {
        std::optional<chat::MediaWindow> w = chat::mediaWindowAround(db->connection(), test::kChat1, kTypes, id, each);
        if (!w) return {};
        QStringList out = ids(w->rows);
        chat::InstantPlace oldest = w->oldest, newest = w->newest;
        for (bool more = w->hasOlder; more;) {
            const chat::MediaWindow older = chat::mediaWindowBeyond(db->connection(), test::kChat1, kTypes, oldest, page, false);
            EXPECT_FALSE(older.rows.empty());
            out = ids(older.rows) + out;
            oldest = older.oldest;
            more = older.hasOlder;
        }
        for (bool more = w->hasNewer; more;) {
            const chat::MediaWindow newer = chat::mediaWindowBeyond(db->connection(), test::kChat1, kTypes, newest, page, true);
            EXPECT_FALSE(newer.rows.empty());
            out += ids(newer.rows);
            newest = newer.newest;
            more = newer.hasNewer;
        }
        return out;
    }
};

TEST_F(MediaWindowQueryTest, WalkedOutFromAnyRowTheWindowHoldsEveryPictureAndVideoOnceInOrder) {
    QStringList expected;
    int n = 0;
    db->transaction([&] {
        for (int minute = 0; minute < 12; ++minute) {
            // Every third minute holds three rows of one instant, a video between two images.
            const int atOnce = minute % 3 == 0 ? 3 : 1;
            for (int k = 0; k < atOnce; ++k) {
                const char* type = (minute + k) % 2 ? "video" : "image";
                add(++n, type, minute);
                expected << test::testId('m', n);
            }
            // None of these is the gallery's.
            add(++n, "text", minute);
            add(++n, "document", minute);
            add(++n, "image", minute, test::kChat2);
            add(++n, "image", minute, test::kChat1, true);
        }
    });
    ASSERT_EQ(expected.size(), 20);
    struct Case {
        const char* what;
        int start;
        int each;
        int page;
    } cases[] = {
        {"from the oldest", 0, 2, 3},
        {"from the newest", 19, 2, 3},
        {"from the middle of one instant's rows", 11, 1, 1},
        {"a window holding them all", 7, 50, 50},
        {"pages of the rows of one instant", 13, 0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(walkedOut(expected[c.start], c.each, c.page), expected) << c.what;

    const auto w = chat::mediaWindowAround(db->connection(), test::kChat1, kTypes, expected[10], 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(ids(w->rows), expected.mid(8, 5));
    EXPECT_TRUE(w->hasOlder);
    EXPECT_TRUE(w->hasNewer);

    // A text, a document, another chat's picture, a deleted one, an unknown id: no window.
    for (int other : {4, 5, 6, 7, 999})
        EXPECT_FALSE(chat::mediaWindowAround(db->connection(), test::kChat1, kTypes, test::testId('m', other), 2))
            << other;
}

TEST_F(MediaWindowQueryTest, EachSidesReadSeeksItsPlaceInTheMediaIndex) {
    struct Case {
        const char* what;
        QString sql;
        const char* seek;
    } cases[] = {
        {"older", chat::olderMediaSql(), "(conversation_id=? AND type=? AND is_deleted=? AND <expr><?)"},
        {"newer", chat::newerMediaSql(), "(conversation_id=? AND type=? AND is_deleted=? AND <expr>>?)"},
    };
    for (const Case& c : cases) {
        QString plan;
        for (const auto& row : db->select("EXPLAIN QUERY PLAN " + c.sql,
                                          {test::kChat1, QStringLiteral("image"), 2460000.5, qint64(7), 100}))
            plan += row.value("detail").toText() + "\n";
        SCOPED_TRACE(plan.toStdString());
        EXPECT_TRUE(plan.contains(QStringLiteral("USING INDEX idx_messages_conversation_media ") + c.seek)) << c.what;
        EXPECT_FALSE(plan.contains("SCAN messages")) << c.what;
        EXPECT_FALSE(plan.contains("TEMP B-TREE")) << c.what;
    }
}

}  // namespace
