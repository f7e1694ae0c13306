/*
 * Tests how ChatDatabase opens its file: creation on the first query, file modes, schema steps
 * chosen by the stored version, remembered failures, transactions, and the page check before
 * stored rows are rewritten. The fixture gives each test its own temporary folders and a database
 * object for account A. Tests that need a certain stored state edit the file while no ChatDatabase
 * has it open, then query a new object. Schema steps and application folders are swapped through
 * install calls, so a replacement must outlive its installation.
 */
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/integrity_checks.h"
#include "velm_chat/database/schema_steps.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/support/task_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace velm;
using chat::AccountId;
using chat::ChatDatabase;
namespace sqlite = chat::sqlite;

namespace {

class ChatDatabaseOpenTest : public ::testing::Test, public test::ChatDbFixture {};

TEST_F(ChatDatabaseOpenTest, AnUnusedDatabaseTouchesNoFile) {
    EXPECT_FALSE(db->isOpened());
    db.reset();
    EXPECT_FALSE(QFile::exists(dbPath()));
}

TEST_F(ChatDatabaseOpenTest, TheFirstQueryCreatesTheFileWithItsSettings) {
    db->select("SELECT 1");
    EXPECT_TRUE(QFile::exists(dbPath()));
    struct Case { const char* pragma; sqlite::SqlValue expected; };
    // Journal mode and user_version are stored in the file. The other settings belong to one
    // connection, so they must be read through db itself. A negative cache_size counts KiB, so
    // -8000 is about 8 MB.
    const Case cases[] = {
        {"PRAGMA journal_mode", "wal"},
        {"PRAGMA foreign_keys", qint64(1)},
        {"PRAGMA user_version", qint64(14)},
        {"PRAGMA synchronous", qint64(1)},
        {"PRAGMA cache_size", qint64(-8000)},
        {"PRAGMA temp_store", qint64(2)},
        {"PRAGMA busy_timeout", qint64(5000)},
    };
    for (const auto& c : cases) EXPECT_EQ(db->select(c.pragma).front().at(0), c.expected) << c.pragma;
    auto tables = db->select("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    ASSERT_FALSE(tables.empty());
    EXPECT_EQ(db->select("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages'").front().at(0), qint64(1));
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    // A missing file gives 0, which matches none of the expected modes, so the mode checks also
    // prove that the files exist. The mask drops the file type and keeps the permission bits.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The history is readable by its owner alone, also when an older start left it wider.
TEST_F(ChatDatabaseOpenTest, TheFileItsJournalAndItsFolderAreOwnerOnly) {
    for (const bool leftWide : {false, true}) {
        SCOPED_TRACE(leftWide);
        if (leftWide) {
            db->close();
            // SQLite normally removes -wal and -shm when the last connection closes, so there may
            // be nothing to widen for those two, and the chmod results are not checked.
            for (const char* file : {"", "-wal", "-shm"}) ::chmod(QFile::encodeName(dbPath() + file).constData(), 0644);
            ::chmod(QFile::encodeName(QFileInfo(dbPath()).path()).constData(), 0755);
            db = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        }
        // The write makes SQLite create the -wal and -shm files, which stay while db is open. On
        // the second pass the table from the first is still there, hence IF NOT EXISTS.
        db->execute("CREATE TABLE IF NOT EXISTS probe(x)");
        db->execute("INSERT INTO probe VALUES (1)");
        EXPECT_EQ(modeOf(dbPath()), mode_t(0600));
        EXPECT_EQ(modeOf(dbPath() + "-wal"), mode_t(0600));
        EXPECT_EQ(modeOf(dbPath() + "-shm"), mode_t(0600));
        EXPECT_EQ(modeOf(QFileInfo(dbPath()).path()), mode_t(0700));
    }
}

// Records which steps ran, and can fail the creation step.
class RecordingSteps : public chat::SchemaSteps {
public:
    void adoptLegacyDatabaseIfNeeded(const AccountId&) override { calls << "adopt"; }
    // The call is recorded before the throw, so a failed attempt is counted too. Otherwise the
    // real step runs and the new file gets its tables.
    void create(sqlite::Connection& c, const AccountId& a) override {
        calls << "create";
        if (failCreate) throw std::runtime_error("creation failed");
        SchemaSteps::create(c, a);
    }
    // Nothing is migrated here, so a version that reads 14 afterwards was not written by this
    // step.
    void upgrade(sqlite::Connection&, const AccountId&, int from) override { calls << QString("upgrade %1").arg(from); }
    bool open(sqlite::Connection&, const AccountId&, bool) override {
        calls << "open";
        return false;
    }
    QStringList calls;
    bool failCreate = false;
};

class StepsScope {
public:
    StepsScope() { chat::SchemaSteps::install(&steps); }
    // The destructor body runs before steps is destroyed, so the installed pointer does not
    // dangle. It installs nullptr, not the earlier value, so scopes must not be nested.
    ~StepsScope() { chat::SchemaSteps::install(nullptr); }
    RecordingSteps steps;
};

TEST_F(ChatDatabaseOpenTest, StepsRunByTheStoredVersion) {
    struct Case { int stored; QStringList calls; };
    const Case cases[] = {
        {0, {"adopt", "create", "open"}},
        {9, {"adopt", "upgrade 9", "open"}},
        {14, {"adopt", "open"}},
        {15, {"adopt", "open"}},
    };
    for (const auto& c : cases) {
        QFile::remove(dbPath());
        // Zero stands for no file at all, which leads to create. The other cases get a file with
        // just a version number, which is enough because upgrade and open are stubs. A stored 15
        // runs no upgrade and still reads 14 afterwards.
        if (c.stored) {
            sqlite::Connection raw(dbPath());
            raw.exec(QString("PRAGMA user_version = %1").arg(c.stored));
        }
        StepsScope scope;
        auto fresh = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        EXPECT_EQ(fresh->select("PRAGMA user_version").front().at(0), qint64(14)) << c.stored;
        EXPECT_EQ(scope.steps.calls, c.calls) << c.stored;
        fresh->close();
    }
}

TEST_F(ChatDatabaseOpenTest, AFailedOpeningIsRemembered) {
    struct Case { const char* what; std::function<void()> arrange; };
    StepsScope scope;
    test::TempDir blocked;
    QFile blocker(blocked.file("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // These folders are rooted at a regular file, so no directory can be made below it and the
    // opening has to fail.
    platform::RootedAppFolders underAFile(blocked.file("file"));
    const Case cases[] = {
        {"folder", [&] { platform::AppFolders::install(&underAFile); }},
        {"creation step", [&] { scope.steps.failCreate = true; }},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto fresh = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        EXPECT_THROW(fresh->select("SELECT 1"), std::exception) << c.what;
        // Both causes are cleared before the retry, so the second exception can only come from the
        // remembered failure. The unchanged number of recorded calls confirms that no step ran
        // again.
        scope.steps.failCreate = false;
        platform::AppFolders::install(dirs.folders());
        int callsBefore = int(scope.steps.calls.size());
        EXPECT_THROW(fresh->select("SELECT 1"), std::exception) << c.what;
        EXPECT_EQ(scope.steps.calls.size(), callsBefore) << "no second attempt: " << c.what;
        // A new object (a new install) tries again.
        auto next = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        EXPECT_NO_THROW(next->select("SELECT 1")) << c.what;
        next->close();
        // Otherwise the next case would find a file at version 14, create would not run and
        // failCreate would have no effect.
        QFile::remove(dbPath());
    }
}

TEST_F(ChatDatabaseOpenTest, AnAccountThatIsNoUuidOpensNoFile) {
    auto bad = std::make_shared<ChatDatabase>(AccountId("../escape"));
    EXPECT_THROW(bad->select("SELECT 1"), chat::InvalidAccountId);
    EXPECT_TRUE(QDir(dirs.folders()->applicationSupport()).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(QFile::exists(dirs.path() + "/escape.db"));
}

TEST_F(ChatDatabaseOpenTest, TransactionsCommitOrRollBackAsAWhole) {
    db->insert(message(1));
    EXPECT_THROW(db->transaction([&] {
        db->insert(message(2));
        db->insert(message(1));  // duplicate key
    }),
                 sqlite::SqliteError);
    EXPECT_EQ(db->select("SELECT COUNT(*) FROM messages").front().at(0), qint64(1));
    // The inner result passes out through both transactions: one deleted row gives 1. The outer
    // insert and the inner delete both take effect, which leaves only message 3.
    int n = db->transaction([&] {
        db->insert(message(3));
        return db->transaction([&] { return int(db->execute("DELETE FROM messages WHERE id = ?", {test::testId('m', 1)})); });
    });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(db->select("SELECT id FROM messages").front().value("id"), test::testId('m', 3));
}

}  // namespace

TEST_F(ChatDatabaseOpenTest, ADamagedFileIsSetAsideNotUpgradedInPlace) {
    for (int n = 1; n <= 300; ++n) db->insert(message(n));
    db->close();
    struct Case { const char* name; int storedVersion; bool repairDue; bool checkedAhead; };
    // A current file due for its date-time repair would be rewritten on opening, an older one
    // upgraded: neither may touch it, whether the damage is found by the opening or ahead.
    const Case cases[] = {{"current version, repair due", chat::kChatSchemaVersion, true, false},
                          {"older version", 9, false, false},
                          {"older version, checked ahead on a worker", 9, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // QFile::copy and QFile::rename do not overwrite, so an old copy has to go first. The
        // rename at the end of the loop works because the damaged file has been moved away by
        // then.
        QFile::remove(dbPath() + ".pristine");
        ASSERT_TRUE(QFile::copy(dbPath(), dbPath() + ".pristine"));
        {
            sqlite::Connection raw(dbPath());
            raw.exec(QString("PRAGMA user_version = %1").arg(c.storedVersion));
            if (c.repairDue) raw.exec("DELETE FROM settings WHERE key = 'db_legacy_int_datetime_converted'");
        }
        QFile file(dbPath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray original = file.readAll();
        // Cut part-way through the last page.
        ASSERT_TRUE(file.resize(original.size() - 1000));
        // Keeps the expected bytes equal to the shortened file. The comparison with the set-aside
        // copy below then shows that neither the repair nor the upgrade wrote to it.
        original.chop(1000);
        file.close();

        // Runs before the counter is read, so checksBefore already includes this check and the
        // opening must add 0. In the other cases the opening checks the pages itself and adds 1.
        if (c.checkedAhead) test::runTask(chat::checkChatDatabaseAhead(AccountId(test::kOwnerA)));
        const qint64 checksBefore = chat::chatDatabaseFullChecks();
        auto reopened = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        try {
            reopened->select("SELECT 1");
            ADD_FAILURE() << "a damaged file opened";
        } catch (const std::exception& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains("damaged")) << e.what();
        }
        EXPECT_FALSE(QFile::exists(dbPath()));
        EXPECT_EQ(chat::chatDatabaseFullChecks() - checksBefore, c.checkedAhead ? 0 : 1);
        const QStringList aside =
            QDir(dirs.folders()->applicationSupport()).entryList({"velm_chat_" + test::kOwnerA + ".db.damaged-*"});
        ASSERT_EQ(aside.size(), 1);
        const QString asidePath = QDir(dirs.folders()->applicationSupport()).filePath(aside.first());
        QFile kept(asidePath);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), original);
        kept.close();
        QFile::remove(asidePath);
        ASSERT_TRUE(QFile::rename(dbPath() + ".pristine", dbPath()));
    }
}

// Reading every page takes seconds on a large history: only an opening that is about to
// rewrite stored rows (an upgrade, the one-shot date-time repair) pays for it.
TEST_F(ChatDatabaseOpenTest, OnlyAnOpeningThatRewritesStoredRowsChecksEveryPage) {
    for (int n = 1; n <= 50; ++n) db->insert(message(n));
    db->close();
    ASSERT_TRUE(QFile::copy(dbPath(), dbPath() + ".pristine"));
    // A start checks ahead on a worker: the opening on this thread then reads no page for it.
    struct Case { const char* name; const char* arrange; qint64 checks; bool checkedAhead = false; };
    // Deleting the marker row from settings makes the date-time repair due, and lowering
    // user_version makes the upgrade due. SELECT 1 leaves the file as it was.
    const Case cases[] = {
        {"current and repaired", "SELECT 1", 0},
        {"date-time repair due", "DELETE FROM settings WHERE key = 'db_legacy_int_datetime_converted'", 1},
        {"upgrade due", "PRAGMA user_version = 9", 1},
        {"upgrade due, checked ahead", "PRAGMA user_version = 9", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dbPath());
        ASSERT_TRUE(QFile::copy(dbPath() + ".pristine", dbPath()));
        {
            sqlite::Connection raw(dbPath());
            raw.exec(c.arrange);
        }
        StepsScope scope;  // the steps themselves are not what is counted
        if (c.checkedAhead) test::runTask(chat::checkChatDatabaseAhead(AccountId(test::kOwnerA)));
        const qint64 before = chat::chatDatabaseFullChecks();
        auto reopened = std::make_shared<ChatDatabase>(AccountId(test::kOwnerA));
        EXPECT_EQ(reopened->select("SELECT COUNT(*) FROM messages").front().at(0), qint64(50));
        EXPECT_EQ(chat::chatDatabaseFullChecks() - before, c.checks);
        reopened->close();
    }
}
