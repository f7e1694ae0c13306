/*
 * Runs the sticker pack, sticker and recent-sticker tables against a real ChatDatabase. One test
 * follows a pack's delete down to the rows that depend on it and on to the live queries watching
 * those tables. Another covers foreign keys, column defaults and the upsert, and the last one the
 * checks a companion must pass before a database is even opened. A write only marks a live query
 * as pending; flushing the fixture's clock reruns it, so the order write, pending check, flush,
 * value check matters.
 */
#include "velm_chat/database/chat_database.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <gtest/gtest.h>

using namespace velm;
using chat::StickerPacksCompanion;
using chat::StickersCompanion;
using chat::ValidationFailure;

namespace {

// Compared word for word with the failure reported for a column that was left out.
const QString kRequired = "This value was required, but isn't present";

class StickerTablesTest : public ::testing::Test, public test::ChatDbFixture {
protected:
    // The table name is joined into the SQL because a bound parameter cannot stand for an
    // identifier, so pass plain table names only. COUNT(*) yields one row even for an empty table,
    // which is why front() is fine here.
    qint64 count(const char* table) { return db->select(QString("SELECT COUNT(*) FROM ") + table).front().at(0).toInteger(); }
    // Inserts parents before children, since the foreign keys refuse the other order.
    // addPack("p1", 2) leaves one pack, the stickers p1-0 and p1-1, and one recents row for each
    // of them.
    void addPack(const QString& id, int stickers) {
        db->insert(StickerPacksCompanion::insert(id, "Pack " + id, "bundled"));
        for (int n = 0; n < stickers; ++n) {
            const QString sid = id + "-" + QString::number(n);
            db->insert(StickersCompanion::insert(sid, id, "/stickers/" + sid + ".webp", 1000));
            db->insert(chat::RecentStickersCompanion::insert(sid));
        }
    }
};

TEST_F(StickerTablesTest, DeletingAPackEmptiesItsStickersAndRecentsAndWakesTheirWatchers) {
    addPack("p1", 2);
    addPack("p2", 1);
    // Declared ahead of the watchers so that it is destroyed after them: the connected lambdas
    // keep a reference to it.
    std::map<QString, int> signals_;
    std::vector<std::shared_ptr<chat::LiveQuery<qint64>>> watchers;
    // The friendships table is the control: nothing links it to packs here, so its watcher must
    // stay quiet.
    for (const char* table : {"stickers", "recent_stickers", "friendships"}) {
        auto q = db->watch<qint64>({table}, [this, t = QString(table)](chat::ChatDatabase&) { return count(t.toLatin1()); });
        QObject::connect(q.get(), &chat::LiveQueryBase::changed, [&signals_, t = QString(table)] { ++signals_[t]; });
        watchers.push_back(q);
    }
    const auto& id = chat::StickerPack::schema().column("id");
    // The result counts the pack row alone, not the two stickers and two recents rows that go with
    // it.
    EXPECT_EQ(db->deleteWhere(chat::StickerPack::schema(), chat::Filter::equals(id, "p1")), 1);
    EXPECT_TRUE(watchers[0]->rerunPending());
    EXPECT_TRUE(watchers[1]->rerunPending());
    EXPECT_FALSE(watchers[2]->rerunPending());
    clock.clock.flush();
    // Three stickers were added and two belonged to p1, so p2-0 is what remains, with its one
    // recents row.
    EXPECT_EQ(watchers[0]->value(), 1);
    EXPECT_EQ(watchers[1]->value(), 1);
    // Two rows left each table, yet the watcher signals once, because the rerun happens at the
    // flush and not per row.
    EXPECT_EQ(signals_["stickers"], 1);
    EXPECT_EQ(signals_["recent_stickers"], 1);
    // A sticker's delete reaches recents only; a delete that matches nothing tells nobody.
    EXPECT_EQ(db->deleteWhere(chat::Sticker::schema(), chat::Filter::raw("1")), 1);
    EXPECT_TRUE(watchers[1]->rerunPending());
    clock.clock.flush();
    EXPECT_EQ(watchers[1]->value(), 0);
    EXPECT_EQ(db->deleteWhere(chat::StickerPack::schema(), chat::Filter::equals(id, "none")), 0);
    EXPECT_FALSE(watchers[0]->rerunPending() || watchers[1]->rerunPending());
    // An insert of a pack is no delete: its stickers' watchers stay put.
    db->insert(StickerPacksCompanion::insert("p3", "Pack 3", "custom"));
    EXPECT_FALSE(watchers[0]->rerunPending());
}

TEST_F(StickerTablesTest, ForeignKeysAndDefaults) {
    // The companion's values are acceptable; the missing pack is what SQLite refuses, hence
    // SqliteError and not InvalidDataException.
    EXPECT_THROW(db->insert(StickersCompanion::insert("s1", "nopack", "/a.webp", 10)), chat::sqlite::SqliteError);
    db->insert(StickerPacksCompanion::insert("p1", "Pack", "custom"));
    db->insert(StickersCompanion::insert("s1", "p1", "/a.webp", 10));
    EXPECT_THROW(db->insert(chat::RecentStickersCompanion::insert("nosticker")), chat::sqlite::SqliteError);
    // Relies on the refused insert above having stored nothing: s1 is used again and is the
    // table's single row.
    auto s = *db->selectSingleOrNull<chat::Sticker>("SELECT * FROM stickers");
    EXPECT_EQ(s.width, 512);
    EXPECT_EQ(s.height, 512);
    EXPECT_FALSE(s.isAnimated);
    EXPECT_EQ(s.sortOrder, 0);
    EXPECT_TRUE(s.createdAt.isUtc());
    EXPECT_FALSE(s.emoji);
    EXPECT_TRUE(s.toJson().contains(R"("emoji":null)"));
    // An unset emoji is left out of the columns altogether, while the JSON keeps its key with a
    // null.
    for (const auto& c : s.toColumns()) EXPECT_NE(chat::columnName(chat::Sticker::schema(), c.column), "emoji");
    auto again = *db->selectSingleOrNull<chat::Sticker>("SELECT * FROM stickers");
    EXPECT_EQ(again, s);
    EXPECT_EQ(again.hash(), s.hash());
    again.fileSize = 11;
    EXPECT_NE(again, s);
    // The upsert form updates the present columns of an existing pack.
    auto renamed = StickerPacksCompanion::insert("p1", "Renamed", "custom");
    // Stickers go when their pack is deleted, so an upsert that replaced the row instead of
    // updating it would take s1 along. The sticker count below guards against that.
    db->insertOnConflictUpdate(renamed);
    EXPECT_EQ(db->select("SELECT name FROM sticker_packs").front().at(0), "Renamed");
    EXPECT_EQ(count("stickers"), 1) << "an upsert deletes nothing";
}

TEST_F(StickerTablesTest, PartialRowsAreValidatedBeforeAnySql) {
    // The companion comes from a function because a failing case needs it twice, once for the
    // validation and once for the insert.
    struct Case { const char* what; std::function<StickerPacksCompanion()> make; std::vector<ValidationFailure> expected; };
    const Case cases[] = {
        {"no source", [] { StickerPacksCompanion c; c.id = QString("p"); c.name = QString("n"); return c; },
         {{"source", kRequired}}},
        {"empty name", [] { return StickerPacksCompanion::insert("p", "", "custom"); },
         {{"name", "Must at least be 1 characters long."}}},
        {"id of 101", [] { return StickerPacksCompanion::insert(QString(101, 'a'), "n", "custom"); },
         {{"id", "Must at most be 100 characters long."}}},
        {"id of 100", [] { return StickerPacksCompanion::insert(QString(100, 'a'), "n", "custom"); }, {}},
        {"source of 21", [] { return StickerPacksCompanion::insert("p", "n", QString(21, 's')); },
         {{"source", "Must at most be 20 characters long."}}},
    };
    for (const auto& c : cases) {
        // A new database for each case, so that isOpened() tells about this case's insert and not
        // an earlier one.
        auto fresh = std::make_shared<chat::ChatDatabase>(chat::AccountId(test::kOwnerB));
        // With true as the second argument an absent required column is a failure. The length
        // limits are inclusive: an id of 100 characters passes and one of 101 does not.
        EXPECT_EQ(chat::StickerPacksTable().validateIntegrity(c.make(), true), c.expected) << c.what;
        if (!c.expected.empty()) {
            EXPECT_THROW(fresh->insert(c.make()), chat::InvalidDataException) << c.what;
            EXPECT_FALSE(fresh->isOpened()) << c.what;
        }
    }
    // The sticker id is left absent on purpose: without the second argument, validateIntegrity
    // accepts a partial row.
    chat::RecentStickersCompanion use;
    use.useCount = qint64(3);
    use.lastUsedAt = core::DateTime::nowUtc();
    EXPECT_TRUE(chat::RecentStickersTable().validateIntegrity(use).empty());
    EXPECT_TRUE(use.toString().startsWith("RecentStickersCompanion(stickerId: Value.absent(), useCount: Value(3), "));
    EXPECT_TRUE(use.toString().endsWith(", rowid: Value.absent())"));
}

}  // namespace
