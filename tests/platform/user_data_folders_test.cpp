/*
 * Checks what the uninstall clean-up deletes and when an older data folder moves to the current
 * place, using real files under a temporary root. The folder object built on that root supplies
 * the paths, so set-up and checks follow the same layout as the code under test. A test lays out
 * files, makes one call and looks at what is left. Clean-up and move share a rule: a parent folder
 * goes only when nothing else is in it.
 */
#include "platform/user_data_folders.h"

#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velm::platform {
namespace {

class UserDataFoldersTest : public ::testing::Test {
protected:
    // Missing parent folders are created too. A failed open is recorded but returns only from this
    // helper, so the calling test goes on.
    void makeFile(const QString& folder, const QString& name) {
        QDir().mkpath(folder);
        QFile f(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    bool exists(const QString& path) const { return QFileInfo::exists(path); }

    test::TempDir tmp{false};
    // Must stay below the temporary folder: members are initialised in order of declaration, and
    // this one reads its path.
    UserDataFolders folders{tmp.path()};
};

TEST_F(UserDataFoldersTest, OnlyAnArgumentEqualToTheSwitchAsksForTheCleanUp) {
    struct Case {
        QStringList args;
        bool wanted;
    };
    // The program can be handed paths and links that contain the switch's text, and those must not
    // delete data. Only a whole argument in the same case counts, at any position in the list.
    const Case cases[] = {
        {{}, false},
        {{QStringLiteral("--uninstall-cleanup")}, true},
        {{QStringLiteral("a"), QStringLiteral("--uninstall-cleanup")}, true},
        {{QStringLiteral("/home/me/--uninstall-cleanup/file.txt")}, false},
        {{QStringLiteral("velm://x?--uninstall-cleanup")}, false},
        {{QStringLiteral("--uninstall-cleanup=1")}, false},
        {{QStringLiteral("--UNINSTALL-CLEANUP")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(wantsUninstallCleanup(c.args), c.wanted) << c.args.join(' ').toStdString();
}

TEST_F(UserDataFoldersTest, CleanUpDeletesBothDataFoldersAndOnlyEmptyParents) {
    makeFile(folders.current(), QStringLiteral("velm_chat_u1.db"));
    makeFile(folders.legacy(), QStringLiteral("old.db"));
    // This neighbour keeps the company folder from being empty, so that folder must survive while
    // the legacy parent goes.
    makeFile(folders.company() + QStringLiteral("/other product"), QStringLiteral("keep.txt"));

    runUninstallCleanup(folders);

    EXPECT_FALSE(exists(folders.current()));
    EXPECT_FALSE(exists(folders.legacy()));
    EXPECT_FALSE(exists(folders.legacyParent()));
    EXPECT_TRUE(exists(folders.company() + QStringLiteral("/other product/keep.txt")));
}

TEST_F(UserDataFoldersTest, CleanUpWithNothingPresentChangesNothing) {
    makeFile(tmp.path(), QStringLiteral("unrelated.txt"));
    runUninstallCleanup(folders);
    EXPECT_TRUE(exists(tmp.file(QStringLiteral("unrelated.txt"))));
    // Absent folders are no error, and the clean-up must not create them on its way.
    EXPECT_FALSE(exists(folders.company()));
}

TEST_F(UserDataFoldersTest, LegacyFolderMovesWhenTheCurrentOneIsAbsent) {
    makeFile(folders.legacy(), QStringLiteral("velm_chat.db"));
    migrateLegacyDataFolder(folders);
    EXPECT_TRUE(exists(folders.current() + QStringLiteral("/velm_chat.db")));
    // The move empties the legacy parent, which is then removed as well.
    EXPECT_FALSE(exists(folders.legacyParent()));
}

TEST_F(UserDataFoldersTest, EmptyCurrentFolderIsReplacedByTheLegacyOne) {
    // An empty current folder holds nothing to lose, so it must not block the move.
    QDir().mkpath(folders.current());
    makeFile(folders.legacy(), QStringLiteral("velm_chat.db"));
    makeFile(folders.legacyParent(), QStringLiteral("sibling.txt"));
    migrateLegacyDataFolder(folders);
    EXPECT_TRUE(exists(folders.current() + QStringLiteral("/velm_chat.db")));
    // The legacy parent still holds something of its own, so it stays.
    EXPECT_TRUE(exists(folders.legacyParent() + QStringLiteral("/sibling.txt")));
}

TEST_F(UserDataFoldersTest, NonEmptyCurrentFolderKeepsBothFolders) {
    makeFile(folders.current(), QStringLiteral("new.db"));
    makeFile(folders.legacy(), QStringLiteral("old.db"));
    migrateLegacyDataFolder(folders);
    EXPECT_TRUE(exists(folders.current() + QStringLiteral("/new.db")));
    // With data in both places nothing is merged or overwritten: the current folder wins and the
    // old one stays whole.
    EXPECT_FALSE(exists(folders.current() + QStringLiteral("/old.db")));
    EXPECT_TRUE(exists(folders.legacy() + QStringLiteral("/old.db")));
}

TEST_F(UserDataFoldersTest, NoLegacyFolderMeansNoChange) {
    migrateLegacyDataFolder(folders);
    EXPECT_FALSE(exists(folders.current()));
    EXPECT_FALSE(exists(folders.company()));
}

}  // namespace
}  // namespace velm::platform
