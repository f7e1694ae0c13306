#include "velm_rodavuz/widgets/user_avatar.h"

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>

using namespace velm;
using namespace velm::app;

namespace {

const QString kMe = QStringLiteral("me");
const QString kFriend = QStringLiteral("friend");
const QString kStranger = QStringLiteral("stranger");

// The avatar cache as a folder of files, the profiles' URLs and the friends, counting calls.
class FakeSources final : public AvatarSources {
public:
    explicit FakeSources(QString folder) : folder_(std::move(folder)) {}

    QString fileOf(const QString& id) const { return QDir(folder_).filePath("avatar_" + id + ".jpg"); }
    void cache(const QString& id) {
        QFile f(fileOf(id));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("jpeg");
        named.insert(id);
    }

    std::optional<QString> trySynchronousCachedPath(const QString& id) override {
        return QFile::exists(fileOf(id)) ? std::optional<QString>(fileOf(id)) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString id) override {
        std::optional<QString> path = named.contains(id) ? std::optional<QString>(fileOf(id)) : std::nullopt;
        co_return path;
    }
    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString id) override {
        ++urlReads;
        std::optional<QString> url = urls.count(id) ? std::optional<QString>(urls[id]) : std::nullopt;
        co_return url;
    }
    QCoro::Task<std::optional<QString>> getAvatarPath(QString id) override {
        ++downloads;
        std::optional<QString> path;
        if (urls.count(id)) {
            cache(id);
            path = fileOf(id);
        }
        co_return path;
    }
    void deleteCachedFile(const QString& path) override {
        ++deletions;
        QFile::remove(path);
    }
    void registerAvatarCacheSize(int pixels) override { sizes.push_back(pixels); }
    bool friendshipLoaded() override { return loaded; }
    bool isFriendCached(const QString& id) override { return id == kFriend; }
    std::optional<QString> signedInUserId() override { return kMe; }

    QString folder_;
    QSet<QString> named;  // ids the cache has an entry for
    std::map<QString, QString> urls;
    bool loaded = true;
    int urlReads = 0;
    int downloads = 0;
    int deletions = 0;
    std::vector<int> sizes;
};

class UserAvatarTest : public ::testing::Test {
protected:
    UserAvatarTest() : sources(std::make_shared<FakeSources>(dirs.path())) { setAvatarSources(sources); }
    ~UserAvatarTest() override { setAvatarSources(nullptr); }

    void show(const QString& id, std::optional<QString> refresh = std::nullopt) {
        avatar.configure(id, QStringLiteral("ada"), 24, refresh);
        clock.clock.flush();
    }

    test::TempDir dirs;
    test::FakeClockScope clock;
    std::shared_ptr<FakeSources> sources;
    UserAvatarState avatar;
};

TEST_F(UserAvatarTest, WhoseListPicturesAreFetched) {
    struct Case {
        const char* name;
        QString user;
        bool friendsLoaded;
        bool cached;
        bool picture;
        int urlReads;
    };
    const QList<Case> cases{
        {"a stranger's cached picture shows", kStranger, true, true, true, 0},
        {"a stranger without one: initials, no request", kStranger, true, false, false, 0},
        {"the signed-in user is always fetched", kMe, true, false, true, 1},
        {"a friend is fetched", kFriend, true, false, true, 1},
        {"before the friends are known anyone is fetched", kStranger, false, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<FakeSources>(dirs.path() + "/" + QString::fromUtf8(c.name).left(8));
        QDir().mkpath(fresh->folder_);
        setAvatarSources(fresh);
        fresh->loaded = c.friendsLoaded;
        fresh->urls[c.user] = "https://example.org/" + c.user + ".jpg";
        if (c.cached) fresh->cache(c.user);
        UserAvatarState a;
        a.configure(c.user, QStringLiteral("ada"), 24, std::nullopt);
        clock.clock.flush();
        EXPECT_EQ(a.showsPicture(), c.picture);
        EXPECT_EQ(fresh->urlReads, c.urlReads);
        if (c.picture) {
            EXPECT_TRUE(isLocalAvatarPath(a.avatarPathText()));
        }
    }
}

TEST_F(UserAvatarTest, CachedPictureShowsFromTheFirstFrame) {
    sources->cache(kFriend);
    avatar.configure(kFriend, QStringLiteral("ada"), 12, std::nullopt);
    EXPECT_TRUE(avatar.showsPicture()) << "before any load has run";
    EXPECT_EQ(sources->sizes, (std::vector<int>{72}));
    EXPECT_EQ(avatar.imageKey(), sources->fileOf(kFriend) + "_");
}

TEST_F(UserAvatarTest, AMissingOrCorruptFileIsReplaced) {
    sources->urls[kFriend] = "https://example.org/f.jpg";
    sources->named.insert(kFriend);  // an entry whose file was deleted behind the cache's back
    show(kFriend);
    EXPECT_EQ(sources->deletions, 1);
    EXPECT_EQ(sources->downloads, 1);
    EXPECT_TRUE(avatar.showsPicture());

    // The file cannot be decoded: deleted and fetched again.
    avatar.imageFailed();
    clock.clock.flush();
    EXPECT_EQ(sources->deletions, 2);
    EXPECT_EQ(sources->downloads, 2);
    EXPECT_TRUE(avatar.showsPicture());

    // A stranger's corrupt file is deleted and the initials stay.
    sources->cache(kStranger);
    show(kStranger);
    ASSERT_TRUE(avatar.showsPicture());
    avatar.imageFailed();
    clock.clock.flush();
    EXPECT_TRUE(avatar.hasError());
    EXPECT_FALSE(avatar.showsPicture());
    EXPECT_FALSE(QFile::exists(sources->fileOf(kStranger)));
}

TEST_F(UserAvatarTest, UrlsNoPictureAndReloads) {
    show(kFriend);
    EXPECT_FALSE(avatar.showsPicture()) << "no avatar URL: initials";

    // The profile's address is never drawn itself (the view would load any host it names):
    // the picture shown is the file the cache fetched through its checks.
    sources->urls[kFriend] = "https://example.org/f.jpg";
    show(kFriend, QStringLiteral("1"));
    EXPECT_EQ(avatar.avatarPathText(), sources->fileOf(kFriend));
    EXPECT_EQ(sources->downloads, 1);
    EXPECT_EQ(avatar.imageKey(), sources->fileOf(kFriend) + "_1");

    const int reads = sources->urlReads;
    show(kFriend, QStringLiteral("1"));
    EXPECT_EQ(sources->urlReads, reads) << "the same id and stamp do not reload";

    // A refused or failed fetch leaves the initials, and a new load clears the failure.
    QFile::remove(sources->fileOf(kFriend));
    sources->named.remove(kFriend);
    sources->urls.erase(kFriend);
    show(kFriend, QStringLiteral("2"));
    EXPECT_FALSE(avatar.showsPicture());
    sources->urls[kFriend] = "https://example.org/f.jpg";
    show(kFriend, QStringLiteral("3"));
    EXPECT_TRUE(avatar.showsPicture());
    EXPECT_FALSE(avatar.hasError());
}

TEST_F(UserAvatarTest, WithoutSourcesTheInitialsShow) {
    setAvatarSources(nullptr);
    show(kFriend);
    EXPECT_FALSE(avatar.showsPicture());
    EXPECT_FALSE(avatar.isLoading());
}

}  // namespace
