/*
 * Runs the file store and the indexed store through one shared sequence of calls, then tries each
 * kind of store on its own failure cases. The store calls are coroutines; runTask drives one to
 * its end and passes on its result or its exception, so the checks read like plain calls.
 * IndexedSecureStore wraps another store and keeps the list of names in an entry of its own there.
 * The keychain tests change the bus address and the configuration folder in the environment, which
 * the whole process shares.
 */
#include "platform/file_secure_store.h"
#include "platform/indexed_secure_store.h"
#include "platform/keychain_secure_store.h"
#include "tests/support/later_turn.h"
#include "tests/support/qt_printers.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using namespace velm;
using test::runTask;

namespace {

// A read hands out a copy: the entry stays for the next reader.
TEST(InMemorySecureStore, ReadsLeaveTheEntryInPlace) {
    platform::InMemorySecureStore store;
    runTask(store.write(QStringLiteral("private_key_u"), QStringLiteral("c2VjcmV0")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runTask(store.read(QStringLiteral("private_key_u"))), QStringLiteral("c2VjcmV0"));
    }
    EXPECT_EQ(runTask(store.keys()), QStringList{QStringLiteral("private_key_u")});
    runTask(store.remove(QStringLiteral("private_key_u")));
    EXPECT_EQ(runTask(store.read(QStringLiteral("private_key_u"))), std::nullopt);
    // The key was never written and would otherwise read as none, so the exception can only come
    // from the failing state.
    store.setFailing(true);
    EXPECT_THROW(runTask(store.read(QStringLiteral("x"))), platform::SecureStoreError);
}


// Both stores that list their entries behave alike for reads, writes, removal and listing.
void exerciseStore(platform::SecureStore& store) {
    // Expects an empty store and leaves one entry behind, b with the value "two words". The
    // callers go on to check that entry in the file or in the index, so a change here must be
    // matched there.
    EXPECT_EQ(runTask(store.read("missing")), std::nullopt);
    runTask(store.write("a", "1"));
    runTask(store.write("b", "two words"));
    // The second write under a replaces its value and must not list the name twice.
    runTask(store.write("a", "3"));
    EXPECT_EQ(runTask(store.read("a")), QString("3"));
    QStringList keys = runTask(store.keys());
    // The order of keys() is left open, so the names are sorted before they are compared.
    keys.sort();
    EXPECT_EQ(keys, QStringList({"a", "b"}));
    runTask(store.remove("a"));
    // Removing a name that was never written is no error.
    runTask(store.remove("never-written"));
    EXPECT_EQ(runTask(store.read("a")), std::nullopt);
    EXPECT_EQ(runTask(store.keys()), QStringList({"b"}));
}

TEST(FileSecureStore, KeepsEntriesInAnOwnerOnlyFileAcrossInstances) {
    test::TempDir tmp;
    // Nothing here makes the folder nested, so the store has to create it.
    const QString path = tmp.file("nested/secure_store.json");
    {
        platform::FileSecureStore store(path);
        exerciseStore(store);
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // st_mode also holds the file type, which the mask takes out.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    platform::FileSecureStore again(path);
    EXPECT_EQ(runTask(again.read("b")), QString("two words"));
}

TEST(FileSecureStore, ACorruptFileIsAStoreFailure) {
    test::TempDir tmp;
    const QString path = tmp.file("secure_store.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    platform::FileSecureStore store(path);
    // The constructor accepts the damaged file and the read reports it. An answer of none would
    // look like a key that was never written.
    EXPECT_THROW(runTask(store.read("a")), platform::SecureStoreError);
}

TEST(IndexedSecureStore, ListsTheNamesWrittenThroughItsOwnEntry) {
    auto raw = std::make_unique<platform::InMemorySecureStore>();
    // Taken before ownership moves into store, and used only while store lives, to look at the
    // entries underneath.
    auto* inner = raw.get();
    platform::IndexedSecureStore store(std::move(raw));
    exerciseStore(store);
    // The index is a JSON list of the names still present. Writing under its key from outside
    // would replace that list, so the store refuses it.
    EXPECT_EQ(runTask(inner->read(platform::IndexedSecureStore::kIndexKey)), QString(R"(["b"])"));
    EXPECT_THROW(runTask(store.write(platform::IndexedSecureStore::kIndexKey, "[]")), platform::SecureStoreError);
}

TEST(IndexedSecureStore, AFailedWriteLeavesTheNameListedForWiping) {
    // Accepts the index entry and refuses values under other names, so a write fails halfway
    // through.
    struct FailingValues final : platform::SecureStore {
        platform::InMemorySecureStore entries;
        QCoro::Task<std::optional<QString>> read(QString key) override { co_return co_await entries.read(key); }
        QCoro::Task<> write(QString key, QString value) override {
            if (key != platform::IndexedSecureStore::kIndexKey) throw platform::SecureStoreError("locked");
            co_await entries.write(key, value);
        }
        QCoro::Task<> remove(QString key) override { co_await entries.remove(key); }
        QCoro::Task<QStringList> keys() override { co_return co_await entries.keys(); }
    };
    platform::IndexedSecureStore store(std::make_unique<FailingValues>());
    EXPECT_THROW(runTask(store.write("device_key_id_u1", "k")), platform::SecureStoreError);
    // The name has to enter the index before its value is written. In the other order, a value
    // that was stored although its write reported an error would be missing from the list and be
    // left behind by a wipe.
    EXPECT_EQ(runTask(store.keys()), QStringList({"device_key_id_u1"}));
}

TEST(IndexedSecureStore, WritersOnEveryThreadKeepTheirNamesListed) {
    auto keychain = std::make_unique<test::LaterTurnSecureStore>();
    platform::IndexedSecureStore store(std::move(keychain));
    constexpr int kNames = 15;
    auto writer = [&](QString prefix) {
        // prefix is copied because the writer's parameter is gone when the thread runs; store is
        // shared by all three threads.
        return [&store, prefix] {
            // Kept in a named variable because the coroutine uses the lambda's captures after each
            // suspension, so the lambda must outlive it.
            auto writeAll = [&]() -> QCoro::Task<> {
                for (int i = 0; i < kNames; ++i) co_await store.write(prefix + QString::number(i), "secret");
            };
            runTask(writeAll());
        };
    };
    // All writers extend the same index entry. Two that read the same old list would each save it
    // without the other's name, so all 3 x 15 = 45 names must be there at the end.
    test::runOnThreads({writer("a_"), writer("b_"), writer("c_")});
    QStringList names = runTask(store.keys());
    EXPECT_EQ(names.size(), 3 * kNames);
    for (const char* prefix : {"a_", "b_", "c_"}) {
        EXPECT_EQ(names.filter(QRegularExpression(QStringLiteral("^") + prefix)).size(), kNames) << prefix;
    }
}

// A session bus of its own without a keychain service: every job answers on a later turn,
// from inside its own finished signal.
TEST(KeychainSecureStore, LaterAnswersOfABusWithoutAKeychainFailCleanly) {
    QProcess bus;
    // The daemon prints its address as a line on standard output, so the test waits for output and
    // reads one line. trimmed() takes off the line break, which is not part of the address.
    bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted()) << "dbus-daemon is missing";
    ASSERT_TRUE(bus.waitForReadyRead(10000));
    const QByteArray old = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.readLine().trimmed());
    test::TempDir tmp;
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
    platform::KeychainSecureStore store("velm chat test");
    EXPECT_THROW(runTask(store.write("k", "secret")), platform::SecureStoreError);
    EXPECT_THROW(runTask(store.read("k")), platform::SecureStoreError);
    EXPECT_THROW(runTask(store.remove("k")), platform::SecureStoreError);
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("DBUS_SESSION_BUS_ADDRESS", old);
    bus.kill();
    bus.waitForFinished();
}

TEST(KeychainSecureStore, WithoutAKeychainFailsInsteadOfWritingPlaintext) {
    const QByteArray old = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // No socket exists at this path, so here the bus itself cannot be reached, while the test
    // above has a bus that lacks the service.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velm-test-bus");
    test::TempDir tmp;
    // On Linux QSettings keeps its files below this folder, so a plaintext fallback would land in
    // tmp, where the search below would find it, hidden files included.
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
    platform::KeychainSecureStore store("velm chat test");
    EXPECT_THROW(runTask(store.write("k", "secret")), platform::SecureStoreError);
    EXPECT_THROW(runTask(store.read("k")), platform::SecureStoreError);
    EXPECT_THROW(runTask(store.keys()), platform::SecureStoreError);
    QDirIterator files(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // files.next() is evaluated only if the check fails, that is, when there is a file to name.
    EXPECT_FALSE(files.hasNext()) << qPrintable(files.next());  // no plaintext settings file
    qunsetenv("XDG_CONFIG_HOME");
    // qgetenv gives empty bytes for an unset variable, so that case is restored by unsetting it.
    if (old.isEmpty()) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", old);
    }
}

}  // namespace
