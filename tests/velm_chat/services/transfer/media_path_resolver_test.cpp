/*
 * Checks how stored media paths turn into real files and back, for the account signed in. The
 * fixture initialises the resolver and installs a session over a temporary folder tree, and its
 * tests compare results with paths built from that tree. One test resolves accepted forms, one
 * expects refusals, one goes the other way with toRelative, and one asks which files on disk count
 * as own. The last two tests leave the fixture out, because they need a thread context where
 * nothing has been initialised yet.
 */
#include "velm_chat/services/transfer/media_path_resolver.h"

#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/state_error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "tests/velm_chat/database/chat_db_fixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace velm::test {
namespace {

// Paths are resolved for the account signed in: below its own folders.
class MediaPathResolverTest : public ::testing::Test {
protected:
    // The members are constructed before this body runs, so the folders and the clock already
    // exist when the two tasks use them.
    MediaPathResolverTest() {
        runTask(chat::MediaPathResolver::initialize(), &clock.clock);
        runTask(chat::ChatSession::install(chat::AccountId(kOwnerA), chat::SessionOwner::host), &clock.clock);
    }
    // A destructor body runs before the members are destroyed, so the session ends while the clock
    // and the folders are still there.
    ~MediaPathResolverTest() override { runTask(chat::ChatSession::uninstall(), &clock.clock); }
    QString support() const { return dirs.folders()->applicationSupport() + "/accounts/" + kOwnerA; }
    QString temporary() const { return dirs.folders()->temporary() + "/" + kOwnerA; }

    // Declared first and so destroyed last: the folders outlive the other members.
    TempDir dirs;
    FakeClockScope clock;
    PreferencesScope prefs;
    LogCapture logs;
};

TEST_F(MediaPathResolverTest, ResolvesEveryStoredForm) {
    struct Case {
        QString stored;
        QString resolved;
    };
    // Built inside the test because the expected values depend on this run's folders. In the stale
    // row with both video_messages and cached_images, the result keeps only the part from
    // cached_images on, although video_messages stands earlier in the path. A bare "cache:" gives
    // the account's temporary folder itself, with no trailing slash.
    const Case cases[] = {
        {"", ""},
        {"https://x.test/a.jpg", "https://x.test/a.jpg"},
        {"cache:x/y.jpg", temporary() + "/x/y.jpg"},
        {"cached_images/a.jpg", support() + "/cached_images/a.jpg"},
        {support() + "/cached_images/a.jpg", support() + "/cached_images/a.jpg"},
        {temporary() + "/t.bin", temporary() + "/t.bin"},
        // Stale paths of another installation are re-rooted by the first known folder that occurs.
        {"/old/home/video_messages/cached_images/a.jpg", support() + "/cached_images/a.jpg"},
        {"/old/home/cache/x/y.jpg", temporary() + "/x/y.jpg"},
        // Odd names that stay inside a media folder.
        {"cached_images/..a.jpg", support() + "/cached_images/..a.jpg"},
        {"cached_images/a..jpg", support() + "/cached_images/a..jpg"},
        {"cached_images/ä b\\c.jpg", support() + "/cached_images/ä b\\c.jpg"},
        {"cache:", temporary()},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::MediaPathResolver::resolve(c.stored), c.resolved) << c.stored.toStdString();
}

// A row's path is outside text: whatever it says, it never leads out of the media folders.
TEST_F(MediaPathResolverTest, RefusesPathsThatLeaveTheMediaFolders) {
    // Several rows differ from an accepted form by one detail. "httpx/..." starts like a remote
    // address but is not one, and support() + "evil/..." shares the folder's text without the
    // separator after it. A backslash in a name is accepted above, but "..\..\" is refused here.
    // The null character is added as a QChar because a plain literal would be cut off at it.
    const QString refused[] = {
        "../velm_chat_x.db",
        "cached_images/../velm_chat_x.db",
        "cached_images/../../../etc/passwd",
        "cached_images/..\\..\\x",
        "./cached_images/a.jpg",
        "velm_chat_x.db",
        "other_folder/c.jpg",
        "cached_images",
        "cached_images/",
        "cache:../x",
        "cache:x/../../y",
        "httpx/../cached_images/a.jpg",
        "/etc/passwd",
        "/elsewhere/a.jpg",
        support() + "/velm_chat_x.db",
        support() + "evil/cached_images_x",
        support() + "/cached_images/../velm_chat_x.db",
        temporary() + "/../escape",
        "/old/home/cached_images/../../etc/passwd",
        "/old/home/cache/../etc/passwd",
        QString("cached_images/a") + QChar(u'\0') + "b.jpg",
    };
    for (const QString& stored : refused) {
        EXPECT_THROW(chat::MediaPathResolver::resolve(stored), chat::UnsafeMediaPath) << stored.toStdString();
    }
    // The unknown absolute path is logged as well as refused, so the log must hold it after the
    // loop.
    EXPECT_TRUE(logs.contains("MediaPathResolver: Could not resolve stale absolute path: /elsewhere/a.jpg"));
    // A remote location is never a file.
    EXPECT_TRUE(chat::MediaPathResolver::isRemote("https://x.test/a"));
    EXPECT_FALSE(chat::MediaPathResolver::isRemote("httpx/a"));
}

TEST_F(MediaPathResolverTest, StoredFormsRoundTrip) {
    struct Case {
        QString path;
        QString stored;
    };
    // Absolute paths lose their root whether it is the current one or a stale one, and forms
    // already stored come back unchanged. A path with no known folder is also returned as it is,
    // where resolve throws for the same input.
    const Case cases[] = {
        {"https://x.test/a.jpg", "https://x.test/a.jpg"},
        {"cached_images/a.jpg", "cached_images/a.jpg"},
        {"cache:x.jpg", "cache:x.jpg"},
        {temporary() + "/x/y.jpg", "cache:x/y.jpg"},
        {temporary(), "cache:"},
        {support() + "/cached_images/a.jpg", "cached_images/a.jpg"},
        {"/old/home/video_messages/cached_images/a.jpg", "cached_images/a.jpg"},
        {"/old/home/cache/x/y.jpg", "cache:x/y.jpg"},
        {"/elsewhere/a.jpg", "/elsewhere/a.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::MediaPathResolver::toRelative(c.path), c.stored) << c.path.toStdString();
    // Goes out and back: temporary() + "/x/y.jpg" becomes "cache:x/y.jpg" and then the same
    // absolute path again.
    EXPECT_EQ(chat::MediaPathResolver::resolve(chat::MediaPathResolver::toRelative(temporary() + "/x/y.jpg")),
              temporary() + "/x/y.jpg");
    EXPECT_TRUE(logs.contains("MediaPathResolver: Could not make path relative: /elsewhere/a.jpg"));
}

TEST_F(MediaPathResolverTest, OnlyFilesInsideTheOwnMediaAndTemporaryFoldersAreOwn) {
    // Creates the parent folders and an empty file, then returns the path so that the call can
    // stand inside the check. The file is closed when f goes out of scope.
    auto touch = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    };
    EXPECT_TRUE(chat::MediaPathResolver::isOwnMediaFile(touch(support() + "/cached_images/a.jpg")));
    EXPECT_TRUE(chat::MediaPathResolver::isOwnMediaFile(touch(temporary() + "/sub/b.bin")));
    // Dots are no obstacle when the path ends inside the media folder; it names the a.jpg created
    // above.
    EXPECT_TRUE(chat::MediaPathResolver::isOwnMediaFile(support() + "/cached_images/../cached_images/a.jpg"));
    // The file is really created, so the false answer comes from its place and not from its
    // absence.
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(touch(support() + "/velm_chat_x.db")));
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(touch(support() + "/other_folder/c.jpg")));
    // Leads to the database file created above, so it exists and is refused for where it lies.
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(support() + "/cached_images/../velm_chat_x.db"));
    // This folder exists since the first touch, but it is a directory and not a file.
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(support() + "/cached_images"));
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile(support() + "/cached_images/missing.jpg"));
    EXPECT_FALSE(chat::MediaPathResolver::isOwnMediaFile("cached_images/a.jpg"));
}

TEST(MediaPathResolverSetup, ResolvingNeedsTheFoldersAndEnsureInitializedFindsThem) {
    TempDir dirs;
    FakeClockScope clock;
    // A context of its own, which has never initialised the resolver.
    runOnThreads({[&] {
        // A try block instead of EXPECT_THROW, because the message is compared too.
        try {
            chat::MediaPathResolver::resolve("cached_images/a.jpg");
            ADD_FAILURE() << "resolved without folders";
        } catch (const chat::StateError& e) {
            EXPECT_STREQ(e.what(), "MediaPathResolver not initialized. Call MediaPathResolver.initialize() first.");
        }
        // A remote address passes through unchanged even before the folders are known.
        EXPECT_EQ(chat::MediaPathResolver::resolve("https://x.test/a"), "https://x.test/a");

        runTask(chat::MediaPathResolver::ensureInitialized(), &clock.clock);
        // The second call finds the folders already known and must leave them as they are.
        runTask(chat::MediaPathResolver::ensureInitialized(), &clock.clock);
        EXPECT_EQ(chat::MediaPathResolver::supportPath(), dirs.folders()->applicationSupport());
        // Known now, the folders still name no account: nothing falls back to the shared root.
        EXPECT_THROW(chat::MediaPathResolver::resolve("cached_images/a.jpg"), chat::NoChatSession);
    }});
}

TEST(MediaPathResolverSetup, OtherFoldersInstalledAreResolvedAgainByEnsureInitialized) {
    FakeClockScope clock;
    runOnThreads({[&] {
        // Declared outside the inner block so that the first path can still be compared after its
        // folders are gone.
        QString first;
        {
            TempDir dirs;
            runTask(chat::MediaPathResolver::ensureInitialized(), &clock.clock);
            first = chat::MediaPathResolver::supportPath();
            EXPECT_EQ(first, dirs.folders()->applicationSupport());
        }
        // The first folders are gone; writing below the path kept from them would make them again.
        TempDir dirs;
        // The path kept from the first folders must be replaced here, although the resolver was
        // already initialised in this context.
        runTask(chat::MediaPathResolver::ensureInitialized(), &clock.clock);
        EXPECT_EQ(chat::MediaPathResolver::supportPath(), dirs.folders()->applicationSupport());
        EXPECT_EQ(chat::MediaPathResolver::temporaryRootPath(), dirs.folders()->temporary());
        // Shows that the two folder trees really differ; with equal paths the checks above would
        // pass on a stale value.
        EXPECT_NE(chat::MediaPathResolver::supportPath(), first);
    }});
}

}  // namespace
}  // namespace velm::test
