/*
 * Exercises PreferencesStore, which keeps JSON values under string keys, built with a path or
 * without one. The tests on a file write through a store and then look at the raw file, its mode
 * or a second store on the same path, so they see what was saved and not just what is held in
 * memory. The helpers go round the store to plant file contents and to find what it left in the
 * folder. Failed saves are provoked by a folder that is gone or by setFailing, and delayed writes
 * are driven by a fake clock.
 */
#include "platform/preferences.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace velm;

namespace {

// A file that cannot be opened reads as empty bytes, so it shows up as a failed comparison in the
// caller.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE leaves only this helper: the failure is recorded, but the calling test goes on. The
// file closes when f goes out of scope, so the bytes are in place for a store opened afterwards.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The files of the folder other than the store's own.
QStringList setAsideFiles(const QString& folder) {
    // The pattern asks for a further dot after prefs.json, so the live file does not match.
    return QDir(folder).entryList({QStringLiteral("prefs.json.*")}, QDir::Files);
}

}  // namespace

TEST(PreferencesStoreTest, AFileThatCannotBeReadIsSetAsideNotOverwritten) {
    // The cases are JSON cut off inside a string, valid JSON of the wrong kind, and bytes that are
    // not text. The last needs an explicit length because it starts with a zero byte, where a
    // plain C string would end; 12 counts its 11 characters and the closing zero.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", QByteArray("{\"theme\": \"dark\", \"lang")},
        {"JSON that is not an object", QByteArray("[1, 2, 3]")},
        {"binary bytes", QByteArray("\x00\xff\xfe garbage", 12)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir(false);
        const QString path = dir.file("prefs.json");
        writeAll(path, bytes);

        platform::PreferencesStore store(path);
        EXPECT_EQ(store.value("theme"), std::nullopt);
        store.setValue("current_user_id", QStringLiteral("u1"));

        // The original bytes are kept under another name; the new file holds the new value.
        const QStringList aside = setAsideFiles(dir.path());
        // This has to stop the test on failure, since first() on an empty list is not allowed.
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(readAll(dir.file(aside.first())), bytes);
        // The store is still open here, so setValue itself must have written the file.
        const QJsonObject now = QJsonDocument::fromJson(readAll(path)).object();
        EXPECT_EQ(now, (QJsonObject{{"current_user_id", "u1"}}));
        EXPECT_EQ(platform::PreferencesStore(path).value("current_user_id"), QJsonValue("u1"));
    }
}

TEST(PreferencesStoreTest, AReadableFileKeepsEveryOtherValueAcrossWrites) {
    test::TempDir dir(false);
    const QString path = dir.file("prefs.json");
    writeAll(path, R"({"a":"1","b":true})");
    {
        // The inner scope ends this store before the file is opened again, so the second store can
        // only know what the first one saved.
        platform::PreferencesStore store(path);
        store.setValue("c", QStringLiteral("3"));
        store.remove("a");
    }
    platform::PreferencesStore reopened(path);
    EXPECT_EQ(reopened.value("a"), std::nullopt);
    EXPECT_EQ(reopened.value("b"), QJsonValue(true));
    EXPECT_EQ(reopened.value("c"), QJsonValue("3"));
    EXPECT_TRUE(setAsideFiles(dir.path()).isEmpty());
}

TEST(PreferencesStoreTest, AFailedSaveLeavesTheOldValueInForce) {
    test::TempDir dir(false);
    ASSERT_TRUE(QDir(dir.path()).mkpath("sub"));
    const QString path = dir.file("sub/prefs.json");
    platform::PreferencesStore store(path);
    store.setValue("k", QStringLiteral("old"));
    store.setValue("gone", QStringLiteral("still here"));

    // The folder becomes a plain file: no save can succeed any more (even as root).
    ASSERT_TRUE(QDir(dir.file("sub")).removeRecursively());
    // The name is free only once the folder is removed; an existing folder cannot be opened as a
    // file.
    writeAll(dir.file("sub"), "x");

    // A change counts only once it is saved: setValue, remove and clear each throw here, and the
    // earlier value is still the one returned.
    EXPECT_THROW(store.setValue("k", QStringLiteral("new")), platform::PreferencesError);
    EXPECT_EQ(store.value("k"), QJsonValue("old"));
    EXPECT_THROW(store.remove("gone"), platform::PreferencesError);
    EXPECT_EQ(store.value("gone"), QJsonValue("still here"));
    EXPECT_THROW(store.clear(), platform::PreferencesError);
    EXPECT_EQ(store.value("k"), QJsonValue("old"));
}

TEST(PreferencesStoreTest, UpdatesFromManyThreadsAreNeverLost) {
    platform::PreferencesStore store;
    // Gets the current value, or none while the key is absent, so the first call gives 1. update
    // must read and store in one step: if two threads both read 7, both would store 8 and the
    // total would fall short of 4 x 250 = 1000.
    const auto addOne = [](const std::optional<QJsonValue>& v) -> std::optional<QJsonValue> {
        return QJsonValue(v ? v->toInteger() + 1 : 1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) store.update("n", addOne);
        });
    // The threads use store and addOne by reference, so they must end before those go out of scope
    // and before the total is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.value("n"), QJsonValue(1000));

    // Answering none removes the key.
    store.update("n", [](const std::optional<QJsonValue>&) { return std::optional<QJsonValue>(); });
    EXPECT_EQ(store.value("n"), std::nullopt);
}

TEST(PreferencesStoreTest, AFailedUpdateKeepsTheOldValue) {
    platform::PreferencesStore store;
    store.setValue("q", QStringLiteral("old"));
    // The callback below returns a valid value, so the error comes from the store and not from the
    // change itself.
    store.setFailing(true);
    EXPECT_THROW(store.update("q", [](const auto&) { return std::optional<QJsonValue>(QStringLiteral("new")); }),
                 platform::PreferencesError);
    store.setFailing(false);
    EXPECT_EQ(store.value("q"), QJsonValue("old"));
}

// The file holds drafts: a new file and one left readable by an older run both end up
// readable by the owner only.
TEST(PreferencesStoreTest, TheFileIsReadableByItsOwnerOnly) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "an existing 0644 file" : "a new file");
        test::TempDir dir(false);
        const QString path = dir.file("prefs.json");
        if (existed) {
            writeAll(path, R"({"a":"1"})");
            // The mode is set by hand because the one a new file gets depends on the umask.
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ReadOther);
        }
        platform::PreferencesStore store(path);
        store.setValue("draft_u1_c1", QStringLiteral("hello"));
        // An overlap of 0 with these six bits means that group and others have no access left. The
        // owner's bit is checked apart, because a file that nobody may read would pass the first
        // check too.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_EQ(int(QFile::permissions(path) & others), 0);
        EXPECT_TRUE(QFile::permissions(path).testFlag(QFileDevice::ReadOwner));
    }
}

// The reading position changes many times a second while the user scrolls: its changes are
// in force at once and reach the file in one write, whichever way the write comes (the
// timer's write on a worker, a flush at sign-out or shutdown, the store's end), holding the
// last value and every other one.
TEST(PreferencesStoreTest, SoonValuesAreCoalescedIntoOneWriteThatKeepsTheLast) {
    enum class Way { timer, flush, end };
    for (const Way way : {Way::timer, Way::flush, Way::end}) {
        SCOPED_TRACE(int(way));
        test::FakeClockScope fake;
        test::TempDir dir(false);
        const QString path = dir.file("prefs.json");
        // Held by pointer so that the end case can destroy the store in mid-test and still look at
        // the file.
        auto store = std::make_unique<platform::PreferencesStore>(path);
        store->setValue("theme", QStringLiteral("dark"));
        // setValue writes at once; this is the first write, from which the later counts go on.
        ASSERT_EQ(store->fileWrites(), 1);

        for (int i = 1; i <= 50; ++i) {
            store->setSoon("anchor_c1", QJsonValue(QStringLiteral("m%1").arg(i)));
            fake.clock.advance(5);
        }
        // Setting none drops the key while its value is still pending, so anchor_c2 must not
        // appear in the file. With the 50 changes above these two make 52.
        store->setSoon("anchor_c2", QJsonValue(QStringLiteral("x")));
        store->setSoon("anchor_c2", std::nullopt);
        EXPECT_EQ(store->value("anchor_c1"), QJsonValue("m50")) << "in force before it is written";
        EXPECT_EQ(store->fileWrites(), 1) << "nothing written while the changes come";

        if (way == Way::timer) {
            fake.clock.advance(platform::PreferencesStore::kSoonWriteMs);
            // The write runs on a worker, so its end is awaited even though the clock is fake. The
            // second advance and the flush then find nothing pending and must not add a write.
            ASSERT_TRUE(test::waitUntil([&] { return store->fileWrites() == 2; }));
            fake.clock.advance(platform::PreferencesStore::kSoonWriteMs);
            store->flush();
        } else if (way == Way::flush) {
            store->flush();
            // Passing the delay after the flush shows that no timer left over writes a second
            // time.
            fake.clock.advance(platform::PreferencesStore::kSoonWriteMs);
            test::waitForEvents(50);
        } else {
            // Destroying the store must save what is pending. Its counter goes with it, so only
            // the file is checked in this case.
            store.reset();
        }
        if (store) {
            EXPECT_EQ(store->fileWrites(), 2) << "one write for the 52 changes";
        }
        const QJsonObject onDisk = QJsonDocument::fromJson(readAll(path)).object();
        EXPECT_EQ(onDisk, (QJsonObject{{"theme", "dark"}, {"anchor_c1", "m50"}}));
    }
}
