// The group avatar's states: the neutral disc before the first load of a group with a
// picture, the cached picture from the first frame, a stale one kept while it refreshes,
// a corrupt file fetched once more, and what a new configuration reloads.
#include "velm_rodavuz/widgets/group_avatar.h"

#include "core/completer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace velm;
using namespace velm::app;

namespace {

const QString kUrl = QStringLiteral("https://backend/storage/v1/object/public/avatars/groups/g1/a.jpg");

// The cache as a folder of files with the URL each came from; downloads wait for the test.
class FakeGroupSources final : public GroupAvatarSources {
public:
    explicit FakeGroupSources(QString folder) : folder_(std::move(folder)) {}

    QString fileOf(const QString& key) const { return QDir(folder_).filePath("avatar_" + key + ".jpg"); }
    void cache(const QString& key, const QString& url) {
        QFile f(fileOf(key));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("jpeg");
        urls[key] = url;
    }
    // Answers the oldest waiting download: the URL's picture, none, or a failure.
    void answer(std::optional<bool> picture) {
        ASSERT_FALSE(waiting.empty());
        auto next = waiting.front();
        waiting.erase(waiting.begin());
        next->complete(picture);
    }

    std::optional<QString> trySynchronousCachedPath(const QString& key) override {
        return QFile::exists(fileOf(key)) ? std::optional<QString>(fileOf(key)) : std::nullopt;
    }
    std::optional<QString> getCachedGroupAvatarPath(const QString& id) override {
        return trySynchronousCachedPath("grp_" + id);
    }
    bool needsUpdate(const QString& key, const QString& url) override { return !urls.count(key) || urls[key] != url; }
    QCoro::Task<std::optional<QString>> getGroupAvatarPath(QString id, QString url) override {
        ++downloads;
        auto done = std::make_shared<core::Completer<std::optional<bool>>>();
        waiting.push_back(done);
        const std::optional<bool> outcome = co_await done->wait();
        if (!outcome) throw std::runtime_error("StorageError: offline");
        std::optional<QString> path;
        if (*outcome) {
            cache("grp_" + id, url);
            path = fileOf("grp_" + id);
        }
        co_return path;
    }
    void removeCachedAvatar(const QString& key) override {
        ++removals;
        QFile::remove(fileOf(key));
        urls.erase(key);
    }
    void registerAvatarCacheSize(int pixels) override { sizes.push_back(pixels); }

    QString folder_;
    std::map<QString, QString> urls;
    std::vector<std::shared_ptr<core::Completer<std::optional<bool>>>> waiting;
    int downloads = 0;
    int removals = 0;
    std::vector<int> sizes;
};

class GroupAvatarTest : public ::testing::Test {
protected:
    GroupAvatarTest() : sources(std::make_shared<FakeGroupSources>(dirs.path())) { setGroupAvatarSources(sources); }
    ~GroupAvatarTest() override { setGroupAvatarSources(nullptr); }

    test::TempDir dirs;
    test::FakeClockScope clock;
    std::shared_ptr<FakeGroupSources> sources;
    GroupAvatarState avatar;
};

TEST_F(GroupAvatarTest, APictureGroupShowsTheNeutralDiscUntilItsFirstLoadEnds) {
    avatar.configure("g1", "Klasse 7b", kUrl, 24);
    EXPECT_EQ(avatar.display(), "placeholder") << "never the initials before the first load";
    sources->answer(true);
    EXPECT_EQ(avatar.display(), "picture");
    EXPECT_TRUE(avatar.isLocalFile());
    EXPECT_TRUE(avatar.resolved());

    // Without a picture the first load ends on the initials; a failure too.
    GroupAvatarState none;
    none.configure("g2", "eltern", kUrl, 24);
    sources->answer(false);
    EXPECT_EQ(none.display(), "initials");
    EXPECT_EQ(none.initial(), "E");
    GroupAvatarState failing;
    failing.configure("g3", "Chor", kUrl, 24);
    sources->answer(std::nullopt);
    EXPECT_EQ(failing.display(), "initials");
    EXPECT_TRUE(failing.resolved());

    // A blank URL shows the initials at once and asks for nothing.
    const int asked = sources->downloads;
    GroupAvatarState blank;
    blank.configure("g4", "Sport", QStringLiteral("  "), 24);
    EXPECT_EQ(blank.display(), "initials");
    EXPECT_EQ(sources->downloads, asked);
}

TEST_F(GroupAvatarTest, ACachedPictureShowsAtOnceAndAStaleOneStaysWhileItRefreshes) {
    sources->cache("grp_g1", kUrl);
    avatar.configure("g1", "Klasse 7b", kUrl, 12);
    EXPECT_EQ(avatar.display(), "picture") << "from the first frame";
    EXPECT_EQ(sources->downloads, 0);
    EXPECT_EQ(sources->sizes, (std::vector<int>{72}));

    // The group's URL changed: the old picture stays until the new one is cached.
    const QString changed = kUrl + "?v=2";
    avatar.configure("g1", "Klasse 7b", changed, 12);
    EXPECT_EQ(avatar.display(), "picture");
    ASSERT_EQ(sources->downloads, 1);
    const QString before = avatar.imageKey();
    sources->answer(true);
    EXPECT_EQ(avatar.display(), "picture");
    EXPECT_NE(avatar.imageKey(), before) << "the file written anew is read again";

    // A failed refresh keeps the stale picture.
    avatar.configure("g1", "Klasse 7b", kUrl + "?v=3", 12);
    sources->answer(std::nullopt);
    EXPECT_EQ(avatar.display(), "picture");
}

TEST_F(GroupAvatarTest, ACorruptFileIsFetchedOnceMoreAndOtherwiseTheInitialsStay) {
    sources->cache("grp_g1", kUrl);
    avatar.configure("g1", "Klasse 7b", kUrl, 24);
    avatar.imageFailed("corrupt JPEG");
    EXPECT_EQ(avatar.display(), "initials") << "for this frame";
    EXPECT_EQ(sources->removals, 1);
    sources->answer(true);
    EXPECT_EQ(avatar.display(), "picture");

    // It fails again: no second round; the initials stay until the next load.
    avatar.imageFailed("corrupt JPEG");
    EXPECT_EQ(avatar.display(), "initials");
    EXPECT_EQ(sources->removals, 1);
    EXPECT_TRUE(sources->waiting.empty());

    // A picture from the network that fails leaves the initials, with no fetch.
    GroupAvatarState remote;
    remote.configure("g2", "Chor", kUrl, 24);
    sources->answer(false);
    remote.imageFailed("404");
    EXPECT_EQ(remote.display(), "initials");
    EXPECT_TRUE(sources->waiting.empty());
}

TEST_F(GroupAvatarTest, ANewConfigurationReloadsOnlyWhenItsGroupStampOrUrlChanged) {
    sources->cache("grp_g1", kUrl);
    avatar.configure("g1", "Klasse 7b", kUrl, 24);
    const QString key = avatar.imageKey();
    avatar.configure("g1", "Klasse 7b (neu)", kUrl, 24);
    EXPECT_EQ(sources->downloads, 0);
    EXPECT_EQ(avatar.initial(), "K");

    avatar.configure("g1", "Klasse 7b", kUrl, 24, QStringLiteral("1700000000000"));
    EXPECT_NE(avatar.imageKey(), key) << "a new stamp is a new picture identity";

    // Another group: never the old group's picture, and a load of the old one that ends
    // late changes nothing.
    sources->urls.clear();
    avatar.configure("g1", "Klasse 7b", kUrl + "?v=9", 24);
    ASSERT_EQ(sources->waiting.size(), 1u);
    avatar.configure("g2", "Chor", kUrl, 24);
    EXPECT_EQ(avatar.display(), "placeholder");
    EXPECT_NE(avatar.initialBackground(), QColor()) << "the colours of the new id";
    sources->answer(true);  // g1's late answer
    EXPECT_EQ(avatar.display(), "placeholder");
    sources->answer(false);
    EXPECT_EQ(avatar.display(), "initials");
    EXPECT_EQ(avatar.initial(), "C");
}

}  // namespace
