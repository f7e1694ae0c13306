// The group picture loader over a real avatar cache: only the backend's avatars bucket is
// fetched, only a picture is kept, and a cached picture is reused while it is its URL's.
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "platform/preferences.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/screens/media/avatar_full_screen_page.h"
#include "velm_rodavuz/widgets/avatar_cache.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace velm;
using namespace velm::app;
using test::runTask;

namespace {

const QString kPrefix = QStringLiteral("http://127.0.0.1:5/storage/v1/object/public/avatars/");

QByteArray jpeg(QColor colour) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

class GroupAvatarLoaderTest : public ::testing::Test {
protected:
    GroupAvatarLoaderTest()
        : cache(dirs.file("avatar_cache")),
          loader(cache, kPrefix, [this](QString path) -> QCoro::Task<QByteArray> {
              fetched << path;
              if (failing) throw std::runtime_error("StorageError: offline");
              QByteArray bytes = served;
              co_return bytes;
          }) {}

    std::optional<QString> load(const QString& url) { return runTask(loader.getGroupAvatarPath("g1", url)); }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    // The records of which address each picture came from are the signed-in account's.
    test::SignedInScope signedIn;
    AvatarCache cache;
    QStringList fetched;
    QByteArray served = jpeg(Qt::red);
    bool failing = false;
    GroupAvatarLoader loader;
};

TEST_F(GroupAvatarLoaderTest, OnlyAnAddressOfTheAvatarsBucketIsFetched) {
    const std::pair<QString, std::optional<QString>> cases[] = {
        {kPrefix + "groups/g1/avatar_1.jpg", "groups/g1/avatar_1.jpg"},
        {kPrefix + "groups/g1/avatar_1.jpg?t=5", "groups/g1/avatar_1.jpg"},
        {kPrefix + "groups/g%201/a.jpg", "groups/g 1/a.jpg"},
        {"https://tracker.example/a.jpg", std::nullopt},
        {"http://127.0.0.1:5/storage/v1/object/public/avatars-other/a.jpg", std::nullopt},
        {kPrefix + "groups/../../secrets/a.jpg", std::nullopt},
        {kPrefix + "groups//a.jpg", std::nullopt},
        {kPrefix, std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(loader.avatarObjectPath(url), path) << url.toStdString();
    EXPECT_FALSE(load("https://tracker.example/a.jpg"));
    EXPECT_TRUE(fetched.isEmpty());
    EXPECT_FALSE(load("   "));
}

// A contact's full-screen picture: what their profile names is fetched only when it is their
// folder of this backend's avatars bucket, and only a picture of bounded size is shown.
TEST_F(GroupAvatarLoaderTest, AHostileProfilePictureAddressIsNeverFetched) {
    const std::shared_ptr<GroupAvatarLoader> shared(&loader, [](GroupAvatarLoader*) {});
    auto open = [&](const QString& source) {
        auto page = std::make_unique<AvatarFullScreenPage>(source, "Ann", "avatar_contact_u1", "A",
                                                           AvatarFullScreenPage::personsPicture(shared, "u1"));
        page->start();
        return page;
    };
    const QString hostile[] = {
        "https://evil.example/storage/v1/object/public/avatars/u1/a.jpg",
        "http://192.168.1.1/storage/v1/object/public/avatars/u1/a.jpg",
        "http://127.0.0.1:6/storage/v1/object/public/avatars/u1/a.jpg",
        "http://127.0.0.1:5@evil.example/storage/v1/object/public/avatars/u1/a.jpg",
        "http://evil.example@127.0.0.1:5/storage/v1/object/public/avatars/u1/a.jpg",
        kPrefix + "u1/../u2/a.jpg",
        kPrefix + "u1/%2e%2e/%2e%2e/a.jpg",
        kPrefix + "u1/.a.jpg",
        kPrefix + "u1\\..\\a.jpg",
        kPrefix + "u2/a.jpg",
        "ftp://127.0.0.1:5/storage/v1/object/public/avatars/u1/a.jpg",
    };
    for (const QString& source : hostile) {
        SCOPED_TRACE(source.toStdString());
        const auto page = open(source);
        EXPECT_TRUE(page->imageUrl().isEmpty());
    }
    EXPECT_TRUE(fetched.isEmpty()) << fetched.join(", ").toStdString();

    // The person's own folder is fetched and shown from the cache; a picture whose header
    // names a side past the limit is not, however small its file.
    QImage wide(GroupAvatarLoader::kMaxPictureSide + 1, 1, QImage::Format_Mono);
    wide.fill(0);
    served.clear();
    QBuffer buffer(&served);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(wide.save(&buffer, "PNG"));
    buffer.close();
    const auto refused = open(kPrefix + "u1/a.jpg");
    EXPECT_TRUE(refused->imageUrl().isEmpty());
    EXPECT_TRUE(refused->failed());
    served = jpeg(Qt::red);
    const auto shown = open(kPrefix + "u1/a.jpg");
    EXPECT_EQ(fetched, QStringList({"u1/a.jpg", "u1/a.jpg"}));
    ASSERT_TRUE(shown->imageUrl().isLocalFile());
    EXPECT_EQ(shown->imageUrl().toLocalFile(), cache.trySynchronousCachedPathForLogicalId("u1"));
}

TEST_F(GroupAvatarLoaderTest, APictureIsKeptForItsUrlAndAnythingElseIsNot) {
    const QString url = kPrefix + "groups/g1/avatar_1.jpg";
    served = "<html>not a picture</html>";
    EXPECT_FALSE(load(url));
    served = QByteArray(GroupAvatarLoader::kMaxPictureBytes + 1, 'x');
    EXPECT_FALSE(load(url));
    EXPECT_FALSE(cache.trySynchronousCachedPathForLogicalId("grp_g1"));

    served = jpeg(Qt::red);
    const auto path = load(url);
    ASSERT_TRUE(path);
    EXPECT_EQ(QFileInfo(*path).fileName(), "avatar_grp_g1.jpg");
    EXPECT_EQ(loader.getCachedGroupAvatarPath("g1"), path);
    EXPECT_EQ(load(url), path);
    EXPECT_EQ(fetched.size(), 3) << "the cached picture of the same URL is reused";

    // A new URL is fetched; a failed fetch keeps the picture there is.
    const QString next = kPrefix + "groups/g1/avatar_2.jpg";
    failing = true;
    EXPECT_FALSE(load(next));
    EXPECT_TRUE(cache.trySynchronousCachedPathForLogicalId("grp_g1"));
    failing = false;
    served = jpeg(Qt::blue);
    EXPECT_EQ(load(next), path);
    EXPECT_FALSE(cache.needsUpdate("grp_g1", next));
    EXPECT_TRUE(cache.needsUpdate("grp_g1", url));
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), served);

    cache.removeCachedAvatar("grp_g1");
    EXPECT_FALSE(cache.trySynchronousCachedPathForLogicalId("grp_g1"));
    EXPECT_TRUE(cache.needsUpdate("grp_g1", next));
}

// Two discs of one person drawn at once make one request, and both show its picture; a
// load of a newer URL waits for the running one and then asks for its own.
TEST_F(GroupAvatarLoaderTest, ConcurrentLoadsOfOnePictureMakeOneRequest) {
    auto gate = std::make_shared<core::Completer<bool>>();
    QStringList asked;
    GroupAvatarLoader slow(cache, kPrefix, [&asked, gate](QString path) -> QCoro::Task<QByteArray> {
        asked << path;
        co_await gate->wait();
        co_return jpeg(Qt::green);
    });
    const QString url = kPrefix + "u-7/avatar_1.jpg";
    test::PendingTask<std::optional<QString>> first(slow.getUserAvatarPath("u-7", url));
    test::PendingTask<std::optional<QString>> second(slow.getUserAvatarPath("u-7", url));
    test::PendingTask<std::optional<QString>> newer(slow.getUserAvatarPath("u-7", kPrefix + "u-7/avatar_2.jpg"));
    EXPECT_EQ(asked, QStringList{"u-7/avatar_1.jpg"}) << "one request while the first runs";
    gate->complete(true);
    ASSERT_TRUE(first.done() && second.done() && newer.done());
    ASSERT_TRUE(first.value());
    EXPECT_EQ(second.value(), first.value());
    EXPECT_EQ(newer.value(), first.value());
    EXPECT_EQ(asked, (QStringList{"u-7/avatar_1.jpg", "u-7/avatar_2.jpg"}));
    EXPECT_EQ(cache.cachedUrl("u-7"), kPrefix + "u-7/avatar_2.jpg");

    // A failed request answers every waiter with none and keeps nothing in flight.
    GroupAvatarLoader failing(cache, kPrefix, [&asked](QString path) -> QCoro::Task<QByteArray> {
        asked << path;
        throw std::runtime_error("StorageError: offline");
        co_return QByteArray();
    });
    asked.clear();
    const QString third = kPrefix + "u-8/avatar_3.jpg";
    EXPECT_FALSE(runTask(failing.getUserAvatarPath("u-8", third)));
    EXPECT_FALSE(runTask(failing.getUserAvatarPath("u-8", third)));
    EXPECT_EQ(asked.size(), 2) << "a finished load is not shared with a later one";
}

// The support folder is recorded for the next start, which finds files in the account's
// folder there before the folder is set up again; each stored picture keeps its URL and when
// it was stored. Each account's pictures and their records are its own: one account's clear
// leaves the other's, and with none signed in nothing is cached.
TEST(AvatarCacheRecords, TheFolderIsPrimedForTheNextStartAndEachFileHasItsMetadata) {
    test::TempDir dirs;
    platform::PreferencesStore store(dirs.file("prefs.json"));
    const auto signIn = [](const QString& owner) {
        runTask(chat::ChatSession::uninstall());
        runTask(chat::ChatSession::install(chat::AccountId(owner), chat::SessionOwner::host));
    };
    signIn(test::kOwnerA);
    AvatarCache first({}, &store);
    first.initialize();
    const QString support = dirs.folders()->applicationSupport();
    const QString folder = support + "/accounts/" + test::kOwnerA + "/avatar_cache";
    EXPECT_TRUE(QDir(folder).exists());
    ASSERT_TRUE(store.value("velm_avatar_cache_dir_path"));
    EXPECT_EQ(store.value("velm_avatar_cache_dir_path")->toString(), support);

    const QString url = kPrefix + "u-1/avatar_1.jpg";
    ASSERT_TRUE(first.store("u-1", url, jpeg(Qt::red)));
    const std::optional<QJsonObject> meta = first.getCachedAvatarMetadata("u-1");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->value("avatar_url").toString(), url);
    const QRegularExpression localIso(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?$"));
    EXPECT_TRUE(localIso.match(meta->value("cached_at").toString()).hasMatch()) << meta->value("cached_at").toString().toStdString();
    EXPECT_EQ(meta->value("last_checked"), meta->value("cached_at"));
    EXPECT_FALSE(first.getCachedAvatarMetadata("u-2")) << "never stored";

    // The other account neither finds A's picture nor, clearing its own, removes it.
    signIn(test::kOwnerB);
    EXPECT_FALSE(first.trySynchronousCachedPathForLogicalId("u-1"));
    EXPECT_FALSE(first.cachedUrl("u-1")) << "the records of A's pictures are A's";
    EXPECT_FALSE(first.getCachedAvatarMetadata("u-1"));
    const std::optional<QString> ofB = first.store("u-1", url, jpeg(Qt::blue));
    ASSERT_TRUE(ofB);
    EXPECT_EQ(*ofB, support + "/accounts/" + test::kOwnerB + "/avatar_cache/avatar_u-1.jpg");
    first.clearCache();
    EXPECT_FALSE(QFileInfo::exists(*ofB));
    EXPECT_TRUE(QFileInfo::exists(folder + "/avatar_u-1.jpg"));
    runTask(chat::ChatSession::uninstall());
    EXPECT_FALSE(first.trySynchronousCachedPathForLogicalId("u-1")) << "no account, no picture";
    EXPECT_FALSE(first.store("u-2", url, jpeg(Qt::red)));

    // The next start moved the support folder; the recorded folder is read before set-up.
    signIn(test::kOwnerA);
    test::TempDir elsewhere;
    AvatarCache next({}, &store);
    EXPECT_FALSE(next.trySynchronousCachedPathForLogicalId("u-1"));
    next.primeCacheDirFromPreferences();
    EXPECT_EQ(next.trySynchronousCachedPathForLogicalId("u-1"), folder + "/avatar_u-1.jpg");
    EXPECT_EQ(next.cachedUrl("u-1"), url) << "B's clear left A's records";
    EXPECT_FALSE(next.needsUpdate("u-1", url));

    store.setValue(QStringLiteral("cached_avatar_metadata_") + test::kOwnerA, QJsonValue(QStringLiteral("{not json")));
    EXPECT_FALSE(next.getCachedAvatarMetadata("u-1")) << "an unreadable record answers none";
    next.removeCachedAvatar("u-1");
    EXPECT_FALSE(first.trySynchronousCachedPathForLogicalId("u-1"));
    runTask(chat::ChatSession::uninstall());
}

TEST(AvatarCacheNames, EveryCharacterOutsideLettersDigitsAndHyphenBecomesAnUnderscore) {
    EXPECT_EQ(AvatarCache::fileNameFor("grp_3f2a-9B"), "avatar_grp_3f2a-9B.jpg");
    EXPECT_EQ(AvatarCache::fileNameFor(QStringLiteral("../x/é.y")), "avatar____x___y.jpg");
}

}  // namespace

namespace {

// Makes a folder refuse new files, even to root, while it lives; false when this file
// system cannot.
class FrozenFolder {
public:
    explicit FrozenFolder(QString path) : path_(std::move(path)) {
        frozen_ = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path_}) == 0;
    }
    ~FrozenFolder() {
        if (frozen_) QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path_});
    }
    bool frozen() const { return frozen_; }

private:
    QString path_;
    bool frozen_ = false;
};

}  // namespace

// A picture whose download ends after the cache was emptied (a sign-out, a switch of
// account) is not written into it.
TEST_F(GroupAvatarLoaderTest, ADownloadThatEndsAfterTheCacheWasClearedStoresNothing) {
    auto gate = std::make_shared<core::Completer<bool>>();
    GroupAvatarLoader slow(cache, kPrefix, [gate](QString) -> QCoro::Task<QByteArray> {
        co_await gate->wait();
        co_return jpeg(Qt::green);
    });
    test::PendingTask<std::optional<QString>> loading(slow.getUserAvatarPath("u-7", kPrefix + "u-7/avatar_1.jpg"));
    cache.clearCache();
    gate->complete(true);
    ASSERT_TRUE(loading.done());
    EXPECT_EQ(loading.value(), std::nullopt);
    EXPECT_FALSE(cache.trySynchronousCachedPathForLogicalId("u-7"));
    EXPECT_EQ(cache.cachedUrl("u-7"), std::nullopt);

    // A download begun after the clear is kept as always.
    EXPECT_TRUE(runTask(loader.getUserAvatarPath("u-7", kPrefix + "u-7/avatar_1.jpg")));
}

// A refreshed picture that cannot be written leaves the old one and its address in place.
TEST_F(GroupAvatarLoaderTest, ARefreshedPictureThatCannotBeWrittenKeepsTheOldOne) {
    const QString url = kPrefix + "groups/g1/avatar_1.jpg";
    const auto path = load(url);
    ASSERT_TRUE(path);
    const QByteArray old = served;
    served = jpeg(Qt::blue);
    std::optional<QString> refreshed;
    {
        FrozenFolder frozen(cache.folder());
        if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot refuse new files to this user";
        refreshed = load(kPrefix + "groups/g1/avatar_2.jpg");
    }
    EXPECT_EQ(refreshed, std::nullopt);
    EXPECT_EQ(cache.trySynchronousCachedPathForLogicalId("grp_g1"), path);
    EXPECT_EQ(cache.cachedUrl("grp_g1"), url);
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), old);
}
