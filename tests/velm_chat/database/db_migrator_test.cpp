/*
 * Checks the takeover of an older single-user chat file by the account that owns it. Adoption
 * copies the file, rows still in its WAL included, to the account's own database; the old file
 * stays as a backup, or is renamed when nothing in it identifies this account as the owner. Flags
 * in the preferences record the outcome, so later runs do not decide again. LegacyFile builds each
 * old file and remembers its bytes, which lets the tests prove that it was not altered. The last
 * test reaches the same path through the first query of a ChatDatabase.
 */
#include "velm_chat/database/db_migrator.h"
#include "velm_chat/database/schema_history.h"

#include "platform/app_folders.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/schema_steps.h"
#include "velm_chat/database/sqlite.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using chat::AccountId;
using chat::DbMigrator;
namespace sqlite = chat::sqlite;

namespace {

// Holds for the whole installation: once any account has adopted the old file, no other looks at
// it again.
const QString kAdopted = QStringLiteral("db_legacy_adopted_v1");
// Carries the account id, so one account's finding does not stop the real owner from adopting
// later.
QString notMine(const QString& owner) { return "db_legacy_not_mine_" + owner; }

// A file that cannot be opened gives empty bytes, so one that does not exist compares equal to an
// empty one.
QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ownerlessNaming holds the account's users row (as every contact's file does);
// ownerlessSettings names the account in its own settings.
enum class Legacy { none, ownedBy, ownerless, ownerlessNaming, ownerlessSettings, noUsersTable };

// An older single-user file, left as a run that ended abruptly leaves it: its rows only in
// the WAL, which a later writer's close would fold into the file.
class LegacyFile {
public:
    LegacyFile(const QString& folder, Legacy kind, const QString& owner = {}) : path_(folder + "/velm_chat.db") {
        // Leaves both remembered contents empty, so unchanged() then holds as long as no file with
        // bytes appears under the old name.
        if (kind == Legacy::none) return;
        QDir().mkpath(folder);
        // Built under another name and copied into place, so closing the writer affects only this
        // source and not the legacy file.
        const QString source = folder + "/source.tmp";
        {
            // The inner block keeps this connection open across the copies below. SQLite normally
            // folds the WAL into the database when the last connection closes; with automatic
            // checkpoints switched off as well, the rows are still in the WAL when it is copied.
            sqlite::Connection writer(source);
            // A current-version file, so that the copy opens as any other chat database.
            writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
            chat::createChatTables(writer);
            writer.exec("PRAGMA user_version = " + QString::number(chat::kChatSchemaVersion));
            if (kind == Legacy::noUsersTable) writer.exec("DROP TABLE users");
            // Two users, of whom only the second is marked as the current one; that mark, not the
            // mere presence of a row, is what names the owner.
            if (kind == Legacy::ownedBy) {
                writer.execute("INSERT INTO users (id, username, display_name, preferred_theme, is_current_user) "
                               "VALUES (?, 'peer', 'Peer', 'system', 0), (?, 'me', 'Me', 'system', 1)",
                               {test::kChat1, owner});
            }
            // The same row with the mark at 0, which is how the account would appear as somebody's
            // contact.
            if (kind == Legacy::ownerlessNaming) {
                writer.execute("INSERT INTO users (id, username, display_name, preferred_theme, is_current_user) "
                               "VALUES (?, 'me', 'Me', 'system', 0)",
                               {owner});
            }
            // No user is marked here, but the settings hold the account id under current_user_id,
            // which also counts as naming the owner.
            if (kind == Legacy::ownerlessSettings) {
                writer.execute("INSERT INTO settings (key, value, data_type, category) "
                               "VALUES ('current_user_id', ?, 'string', 'internal')",
                               {owner});
            }
            // Each kind gets this message, so finding its text in a target shows that the WAL came
            // along with the copy.
            writer.execute("INSERT INTO messages (id, conversation_id, sender_id, type, status, reactions, mentions, "
                           "link_previews, content) VALUES ('m1', 'c', 's', 'text', 'sent', '{}', '[]', '[]', "
                           "'kept in the WAL')");
            // Copied while the writer still holds them, as the abrupt end left them.
            QFile::copy(source, path_);
            // QFile::copy does not overwrite, so a file left by an earlier case would stay in
            // place; the table test empties the folder first.
            QFile::copy(source + "-wal", path_ + "-wal");
        }
        // The empty suffix stands for the source itself. This runs after the writer has closed, so
        // nothing holds the files any more.
        for (const QString& side : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) QFile::remove(source + side);
        // Remembered from the copies as the migrator will find them, the reference for the
        // comparisons below.
        main_ = bytesOf(path_);
        wal_ = bytesOf(path_ + "-wal");
    }
    bool unchanged() const { return unchangedAt(path_); }
    // The same bytes under another name: set aside, not deleted.
    bool unchangedAt(const QString& path) const { return bytesOf(path) == main_ && bytesOf(path + "-wal") == wal_; }
    const QString& path() const { return path_; }
    bool walHoldsRows() const { return !wal_.isEmpty(); }

private:
    QString path_;
    QByteArray main_;
    QByteArray wal_;
};

// The messages of a database file; empty when it does not exist.
QStringList contentsOf(const QString& path) {
    // A read-only connection cannot create a file, so the check comes first and turns an absent
    // database into an empty list.
    if (!QFileInfo::exists(path)) return {};
    sqlite::Connection c(path, sqlite::OpenMode::readOnly);
    QStringList out;
    for (const auto& r : c.select("SELECT content FROM messages")) out << r.at(0).toText();
    return out;
}

class DbMigratorTest : public ::testing::Test {
protected:
    QString folder() const { return platform::AppFolders::instance().applicationSupport(); }
    QString target(const QString& owner) const { return folder() + "/velm_chat_" + owner + ".db"; }
    // Tells three states apart: no value when the flag was never written, otherwise what was
    // stored.
    std::optional<bool> flag(const QString& key) const {
        auto v = prefs.sync.value(key);
        return v ? std::optional<bool>(v->toBool()) : std::nullopt;
    }
    // The pattern covers the old file, the accounts' databases, their WAL files and anything set
    // aside, since their names all begin alike.
    void removeDatabaseFiles() const {
        QDir dir(folder());
        for (const QString& name : dir.entryList({"velm_chat*"}, QDir::Files)) dir.remove(name);
    }
    // Temporary files carry ".tmp." inside their names; one found after a run means that a copy
    // was not completed or cleaned up.
    QStringList leftovers() const { return QDir(folder()).entryList({"*.tmp.*"}, QDir::Files); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    test::PreferencesScope prefs;
    test::LogCapture logs;
};

// Runs the adoption for account A over each state the folder and the flags can be in here. The old
// file must come through byte for byte in each case, under its own name or, when set aside, under
// the new one.
TEST_F(DbMigratorTest, DecidesOncePerInstallationWhoseFileItIs) {
    const QString a = test::kOwnerA;
    const QString b = test::kOwnerB;
    struct Case {
        const char* name;
        Legacy legacy;
        QString legacyOwner;
        bool targetExists;
        std::vector<QString> flagsBefore;
        bool copied;
        // No value means that the flag must not have been written at all, which differs from a
        // stored false.
        std::optional<bool> adopted;
        std::optional<bool> notMineA;
        QString logLine;
        bool setAside = false;
    };
    const QString adoptedLine = "WARN velm_chat [DB_MIGRATOR] Adopted legacy chat DB → velm_chat_" + a +
                                ".db (legacy \"velm_chat.db\" kept as backup) for user " + a;
    const Case cases[] = {
        {"no legacy file", Legacy::none, {}, false, {}, false, {}, {}, {}},
        {"mine", Legacy::ownedBy, a, false, {}, true, true, {}, adoptedLine},
        {"another account's", Legacy::ownedBy, b, false, {}, false, {}, true,
         "INFO velm_chat [DB_MIGRATOR] Legacy chat DB belongs to " + b + ", not " + a + " — left untouched as backup."},
        {"ownerless, naming nobody", Legacy::ownerless, {}, false, {}, false, {}, {},
         "WARN velm_chat [DB_MIGRATOR] Legacy chat DB names no signed-in user and not " + a +
             " — set aside as \"velm_chat.db.unowned\".",
         true},
        // A contact's file holds my users row too: it proves nothing.
        {"ownerless, holding my user row", Legacy::ownerlessNaming, a, false, {}, false, {}, {},
         "WARN velm_chat [DB_MIGRATOR] Legacy chat DB names no signed-in user and not " + a +
             " — set aside as \"velm_chat.db.unowned\".",
         true},
        {"ownerless, its settings naming me", Legacy::ownerlessSettings, a, false, {}, true, true, {}, adoptedLine},
        {"ownerless, its settings naming another", Legacy::ownerlessSettings, b, false, {}, false, {}, {},
         "WARN velm_chat [DB_MIGRATOR] Legacy chat DB names no signed-in user and not " + a +
             " — set aside as \"velm_chat.db.unowned\".",
         true},
        {"target exists", Legacy::ownedBy, a, true, {}, false, {}, {}, {}},
        {"already adopted", Legacy::ownedBy, a, false, {kAdopted}, false, true, {}, {}},
        {"already found not mine", Legacy::ownedBy, a, false, {notMine(a)}, false, {}, true, {}},
        {"ownership unreadable", Legacy::noUsersTable, {}, false, {}, false, {}, {},
         "WARN velm_chat [DB_MIGRATOR] Could not read legacy ownership: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: leftovers, flags and log lines of the previous case go first, then
        // come the flags, the old file and the target, and only then the call.
        removeDatabaseFiles();
        prefs.sync.clear();
        logs.reset();
        for (const QString& key : c.flagsBefore) prefs.sync.setValue(key, true);
        LegacyFile legacy(folder(), c.legacy, c.legacyOwner);
        if (c.targetExists) {
            sqlite::Connection own(target(a));
            // The account already has a database with a message of its own; if adoption replaced
            // it, the content check below would find the old file's text instead of "own".
            own.exec("CREATE TABLE messages (id TEXT, content TEXT); INSERT INTO messages VALUES ('x', 'own')");
        }

        DbMigrator::adoptLegacyDatabaseIfNeeded(AccountId(a));

        EXPECT_EQ(contentsOf(target(a)), c.copied ? QStringList{"kept in the WAL"}
                                                  : c.targetExists ? QStringList{"own"} : QStringList{});
        EXPECT_EQ(flag(kAdopted), c.adopted);
        EXPECT_EQ(flag(notMine(a)), c.notMineA);
        if (c.logLine.isEmpty()) {
            EXPECT_TRUE(logs.summaries().filter("[DB_MIGRATOR]").isEmpty()) << logs.summaries().join("\n").toStdString();
        } else {
            // Exactly one line per decision. Only its beginning is compared, because the
            // unreadable case ends in an error text that the table leaves open.
            ASSERT_EQ(logs.summaries().filter("[DB_MIGRATOR]").size(), 1);
            EXPECT_TRUE(logs.summaries().filter("[DB_MIGRATOR]").front().startsWith(c.logLine))
                << logs.summaries().join("\n").toStdString();
        }
        if (c.setAside) {
            // The old name has to be free and the bytes present under the new one, so the file was
            // moved and neither deleted nor copied.
            EXPECT_FALSE(QFileInfo::exists(legacy.path()));
            EXPECT_TRUE(legacy.unchangedAt(legacy.path() + ".unowned"));
        } else {
            EXPECT_TRUE(legacy.unchanged());
        }
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(DbMigratorTest, TheRealOwnerAdoptsAfterAnotherAccountPassedItBy) {
    LegacyFile legacy(folder(), Legacy::ownedBy, test::kOwnerA);
    // Makes sure that the test shows something: with an empty WAL, the content check would not
    // tell whether the WAL was copied.
    ASSERT_TRUE(legacy.walHoldsRows());

    // B comes first and is turned away, which sets only B's flag; A's run must still look at the
    // file and adopt it.
    DbMigrator::adoptLegacyDatabaseIfNeeded(AccountId(test::kOwnerB));
    DbMigrator::adoptLegacyDatabaseIfNeeded(AccountId(test::kOwnerA));

    EXPECT_EQ(flag(notMine(test::kOwnerB)), true);
    EXPECT_EQ(flag(kAdopted), true);
    EXPECT_EQ(contentsOf(target(test::kOwnerA)), QStringList{"kept in the WAL"});
    EXPECT_FALSE(QFileInfo::exists(target(test::kOwnerB)));
    EXPECT_TRUE(legacy.unchanged());
}

// A single quote delimits strings in SQL, which makes a folder name containing some a case of its
// own for copying a database.
TEST_F(DbMigratorTest, AFolderWithASingleQuoteStillGetsItsCopy) {
    platform::RootedAppFolders quoted(dirs.path() + "/it's 'quoted'");
    // The fixture's folder() asks for the installed folders on each call, so the old file and the
    // target below both land in the quoted folder.
    platform::AppFolders::install(&quoted);
    {
        LegacyFile legacy(folder(), Legacy::ownedBy, test::kOwnerA);
        DbMigrator::adoptLegacyDatabaseIfNeeded(AccountId(test::kOwnerA));
        EXPECT_EQ(contentsOf(target(test::kOwnerA)), QStringList{"kept in the WAL"});
        EXPECT_EQ(flag(kAdopted), true);
        EXPECT_TRUE(legacy.unchanged());
    }
    // The replacement is a local object installed by pointer, so the fixture's folders go back in
    // before it is destroyed.
    platform::AppFolders::install(dirs.folders());
}

TEST_F(DbMigratorTest, AFailureIsLoggedAndNothingIsMarked) {
    LegacyFile legacy(folder(), Legacy::ownerless);
    // An owner that cannot name a file fails the adoption, not its caller.
    DbMigrator::adoptLegacyDatabaseIfNeeded(AccountId("../escape"));

    ASSERT_EQ(logs.summaries().size(), 1);
    EXPECT_TRUE(logs.summaries().front().startsWith(
        "ERROR velm_chat [DB_MIGRATOR] adoptLegacyDatabaseIfNeeded failed: "));
    EXPECT_FALSE(flag(kAdopted));
    // With a usable id this ownerless file would have been set aside; after the failure it keeps
    // its name and its bytes, so a later run can still decide.
    EXPECT_TRUE(legacy.unchanged());
    // The underscore in the pattern leaves out velm_chat.db itself, so the check is about
    // databases made for an account.
    EXPECT_TRUE(QDir(folder()).entryList({"velm_chat_*"}, QDir::Files).isEmpty());
}

TEST_F(DbMigratorTest, OpeningTheAccountsDatabaseRunsTheAdoptionFirst) {
    LegacyFile legacy(folder(), Legacy::ownedBy, test::kOwnerA);
    auto db = std::make_shared<chat::ChatDatabase>(AccountId(test::kOwnerA));

    // Nothing has called the migrator yet. This first query opens the database, and it can find
    // the message only if the adoption ran before the file was opened.
    const auto rows = db->select("SELECT content FROM messages");

    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().value("content").toText(), "kept in the WAL");
    // The old file was built at the current version, and the adopted copy still reports that
    // version after opening.
    EXPECT_EQ(db->select("PRAGMA user_version").front().at(0).toInteger(), chat::kChatSchemaVersion);
    // Closed before the comparison, so the check also covers anything that closing might write to
    // the old file.
    db->close();
    EXPECT_TRUE(legacy.unchanged());
}

}  // namespace
