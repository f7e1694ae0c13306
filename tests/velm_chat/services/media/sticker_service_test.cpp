#include "velm_chat/services/media/sticker_service.h"

#include "tests/velm_chat/services/session_upkeep_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace velm;
using chat::StickerService;

namespace {

class StickerServiceTest : public test::SessionUpkeepTest {
protected:
    StickerService& service() { return StickerService::instance(); }
    QString writeFile(const QString& name, const QByteArray& bytes) {
        QFile f(dirs.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    qint64 count(const QString& sql) { return db().select(sql).front().at(0).toInteger(); }
    static QStringList ids(const std::vector<chat::Sticker>& rows) {
        QStringList out;
        for (const auto& s : rows) out << s.id;
        return out;
    }
    void addBundled(const QString& pack, const QString& sticker) {
        db().insert(chat::StickerPacksCompanion::insert(pack, "Pack", "bundled"));
        db().insert(chat::StickersCompanion::insert(sticker, pack, "assets/" + sticker + ".webp", 0));
    }
};

TEST_F(StickerServiceTest, AnEmptyImportMakesNeitherThePackNorTheFolder) {
    EXPECT_EQ(run(service().importStickerBytes({})), 0);
    EXPECT_EQ(run(service().importStickerFiles({})), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sticker_packs"), 0);
    EXPECT_FALSE(QFileInfo::exists(StickerService::customFolder()));
}

TEST_F(StickerServiceTest, FilesAreCopiedUnderTheirIdAsWebpAndMissingOnesSkipped) {
    const QByteArray png("\x89PNG\r\n\x1a\nnot really", 18);
    const QStringList paths{writeFile("a.png", png), dirs.file("gone.webp"), writeFile("c.webp", "webp")};
    EXPECT_EQ(run(service().importStickerFiles(paths)), 2);

    auto pack = db().selectSingleOrNull<chat::StickerPack>("SELECT * FROM sticker_packs");
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->id, "custom");
    EXPECT_EQ(pack->name, "Custom");
    EXPECT_EQ(pack->source, "custom");
    EXPECT_EQ(pack->sortOrder, 50);
    auto rows = db().selectRows<chat::Sticker>("SELECT * FROM stickers ORDER BY sort_order");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sortOrder, 1);
    EXPECT_EQ(rows[1].sortOrder, 2);
    const QString first = rows[0].filePath;
    EXPECT_EQ(first, StickerService::customFolder() + "/" + rows[0].id + ".webp");
    QFile stored(first);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), png);
    EXPECT_EQ(rows[0].fileSize, png.size());
    EXPECT_EQ(rows[0].width, 512);
    EXPECT_FALSE(rows[0].emoji);
    EXPECT_EQ(logs.summaries().filter("imported"), QStringList{"INFO velm_chat StickerService: imported 2/3 stickers (files)"});

    // The next import goes on after the highest order; the grid lists the newest first.
    EXPECT_EQ(run(service().importStickerBytes({QByteArray("bytes")})), 1);
    auto grid = service().watchStickersForPack("custom");
    ASSERT_EQ(grid->value().size(), 3u);
    EXPECT_EQ(grid->value().front().sortOrder, 3);
    EXPECT_EQ(grid->value().back().id, rows[0].id);
}

TEST_F(StickerServiceTest, DeletingRemovesOnlyCustomStickersWithTheirFileAndRecents) {
    addBundled("shipped", "shipped.one");
    run(service().importStickerBytes({QByteArray("mine")}));
    const chat::Sticker mine = db().selectRows<chat::Sticker>("SELECT * FROM stickers WHERE pack_id = 'custom'").front();
    run(service().trackStickerUsed(mine.id));
    run(service().trackStickerUsed("shipped.one"));

    run(service().deleteCustomSticker("shipped.one"));
    EXPECT_TRUE(service().getStickerById("shipped.one"));
    EXPECT_EQ(logs.summaries().filter("refusing"),
              QStringList{"WARN velm_chat StickerService: refusing to delete non-custom sticker shipped.one"});

    run(service().deleteCustomSticker(mine.id));
    EXPECT_FALSE(service().getStickerById(mine.id));
    EXPECT_FALSE(QFileInfo::exists(mine.filePath));
    EXPECT_EQ(count("SELECT COUNT(*) FROM recent_stickers"), 1);
    run(service().deleteCustomSticker("unknown"));  // nothing to do

    // A file already gone does not stop the row's deletion.
    run(service().importStickerBytes({QByteArray("again")}));
    const chat::Sticker again = db().selectRows<chat::Sticker>("SELECT * FROM stickers WHERE pack_id = 'custom'").front();
    QFile::remove(again.filePath);
    run(service().deleteCustomSticker(again.id));
    EXPECT_FALSE(service().getStickerById(again.id));
}

TEST_F(StickerServiceTest, RecentsCountUsesAndHoldTheLast24) {
    QList<QByteArray> images;
    for (int n = 0; n < 25; ++n) images << QByteArray::number(n);
    ASSERT_EQ(run(service().importStickerBytes(images)), 25);
    const auto all = db().selectRows<chat::Sticker>("SELECT * FROM stickers ORDER BY sort_order");
    auto recents = service().watchRecentStickers();
    EXPECT_TRUE(recents->value().empty());
    for (const auto& s : all) {
        run(service().trackStickerUsed(s.id));
        clock.clock.advance(1000);
    }
    run(service().trackStickerUsed(all[3].id));
    EXPECT_EQ(count("SELECT use_count FROM recent_stickers WHERE sticker_id = '" + all[3].id + "'"), 2);
    clock.clock.flush();
    const QStringList got = ids(recents->value());
    ASSERT_EQ(got.size(), 24);
    EXPECT_EQ(got.front(), all[3].id);
    EXPECT_EQ(got.at(1), all[24].id);
    EXPECT_FALSE(got.contains(all[0].id)) << "the 25th most recent";

    // A deleted sticker leaves the recents with it.
    run(service().deleteCustomSticker(all[3].id));
    clock.clock.flush();
    EXPECT_FALSE(ids(recents->value()).contains(all[3].id));
}

TEST_F(StickerServiceTest, PacksSortAndSeedingKeepsTheCustomPack) {
    auto late = chat::StickerPacksCompanion::insert("late", "Late", "bundled");
    late.sortOrder = qint64(100);  // a manifest without "sortOrder"
    db().insert(late);
    run(service().importStickerBytes({QByteArray("x")}));
    auto packs = service().watchPacks();
    ASSERT_EQ(packs->value().size(), 2u);
    EXPECT_EQ(packs->value().front().id, "custom");
    run(service().seedBundledPacks());
    clock.clock.flush();
    ASSERT_EQ(packs->value().size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stickers"), 1);
}

TEST_F(StickerServiceTest, EveryCallNeedsASession) {
    signOut();
    EXPECT_THROW(run(service().importStickerBytes({QByteArray("x")})), chat::NoChatSession);
    EXPECT_THROW(run(service().importStickerFiles({})), chat::NoChatSession);
    EXPECT_THROW(run(service().trackStickerUsed("s")), chat::NoChatSession);
    EXPECT_THROW(run(service().deleteCustomSticker("s")), chat::NoChatSession);
    EXPECT_THROW(service().watchPacks(), chat::NoChatSession);
    EXPECT_THROW(service().watchRecentStickers(), chat::NoChatSession);
}

}  // namespace
