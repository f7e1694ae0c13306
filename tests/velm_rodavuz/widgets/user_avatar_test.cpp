/*
 * Tests the avatar's state object and the disc that draws it, with FakeSources standing in for
 * cache, profiles and friends. A test installs the sources through setAvatarSources, configures a
 * UserAvatarState with a user id and flushes the fake clock, which runs the queued load. The state
 * looks for a cached file, may read the profile's URL and download, and ends with a picture or the
 * initials. The counters in FakeSources show which of these steps ran, and its gate can hold a
 * download open so that the loading state can be looked at.
 */
#include "velm_rodavuz/widgets/user_avatar.h"

#include "core/completer.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/qml_rooms.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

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
    // Writes the file and records the entry, so both cache lookups agree on the id. The folder has
    // to exist already, since QFile creates no directories. The function returns void because
    // ASSERT_TRUE leaves it with a bare return.
    void cache(const QString& id) {
        QFile f(fileOf(id));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        named.insert(id);
    }

    // Goes by the file on disk, whereas getCachedAvatarPath goes by `named`. Keeping the two apart
    // lets a test set up an entry whose file is gone.
    std::optional<QString> trySynchronousCachedPath(const QString& id) override {
        return QFile::exists(fileOf(id)) ? std::optional<QString>(fileOf(id)) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> getCachedAvatarPath(QString id) override {
        std::optional<QString> path = named.contains(id) ? std::optional<QString>(fileOf(id)) : std::nullopt;
        co_return path;
    }
    QCoro::Task<std::optional<QString>> getUserAvatarUrl(QString id) override {
        // Counted even when the user has no URL, so a test sees that the profile was asked and not
        // just that an address was found.
        ++urlReads;
        std::optional<QString> url = urls.count(id) ? std::optional<QString>(urls[id]) : std::nullopt;
        co_return url;
    }
    QCoro::Task<std::optional<QString>> getAvatarPath(QString id) override {
        ++downloads;
        // The local copy keeps the completer alive through the wait, even if a test replaces
        // `gate` meanwhile. The download is counted before it waits.
        if (const auto held = gate) co_await held->wait();
        std::optional<QString> path;
        // Without a URL the result is nullopt and nothing is written, which serves as a refused or
        // failed fetch.
        if (urls.count(id)) {
            cache(id);
            path = fileOf(id);
        }
        co_return path;
    }
    // Removes only the file; the id stays in `named`, so getCachedAvatarPath goes on returning its
    // path.
    void deleteCachedFile(const QString& path) override {
        ++deletions;
        QFile::remove(path);
    }
    void registerAvatarCacheSize(int pixels) override { sizes.push_back(pixels); }
    bool friendshipLoaded() override { return loaded; }
    bool isFriendCached(const QString& id) override { return id == kFriend; }
    std::optional<QString> signedInUserId() override { return kMe; }

    QString folder_;
    QByteArray bytes = "jpeg";
    // While set, a download waits for it.
    std::shared_ptr<core::Completer<void>> gate;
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
    // `dirs` is declared before `sources` because its path is needed here; members are built in
    // order of declaration, whatever the initializer list says.
    UserAvatarTest() : sources(std::make_shared<FakeSources>(dirs.path())) { setAvatarSources(sources); }
    // The sources are installed globally, so they are taken out again before the next test.
    ~UserAvatarTest() override { setAvatarSources(nullptr); }

    // Configures the avatar and runs the load it queued. Unless `gate` holds a download, the load
    // is over when this returns.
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
    // The last four fields are friendsLoaded, cached, picture and urlReads. In the last row the
    // stranger's URL is read once because friendshipLoaded() answers false, so the state cannot
    // yet tell that this is no friend.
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
        // Needed before cache(), which cannot open a file in a missing folder.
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
    // Calls configure directly rather than show(), whose flush would run the load and hide whether
    // the synchronous lookup alone found the file.
    avatar.configure(kFriend, QStringLiteral("ada"), 12, std::nullopt);
    EXPECT_TRUE(avatar.showsPicture()) << "before any load has run";
    // Configuring with 12 registers a single cache size of 72, six times as much.
    EXPECT_EQ(sources->sizes, (std::vector<int>{72}));
    // The key is the path, an underscore and the refresh stamp; without a stamp nothing follows
    // the underscore.
    EXPECT_EQ(avatar.imageKey(), sources->fileOf(kFriend) + "_");
}

TEST_F(UserAvatarTest, AMissingOrCorruptFileIsReplaced) {
    sources->urls[kFriend] = "https://example.org/f.jpg";
    sources->named.insert(kFriend);  // an entry whose file was deleted behind the cache's back
    show(kFriend);
    // The entry yields a path with no file behind it, so the load deletes that path (one
    // deletion), then downloads (one download), and cache() writes the file anew.
    EXPECT_EQ(sources->deletions, 1);
    EXPECT_EQ(sources->downloads, 1);
    EXPECT_TRUE(avatar.showsPicture());

    // The file cannot be decoded: deleted and fetched again.
    avatar.imageFailed();
    clock.clock.flush();
    // The counters run on from the first load, so 2 means one more deletion and one more download.
    EXPECT_EQ(sources->deletions, 2);
    EXPECT_EQ(sources->downloads, 2);
    EXPECT_TRUE(avatar.showsPicture());

    // A stranger's corrupt file is deleted and the initials stay.
    sources->cache(kStranger);
    show(kStranger);
    ASSERT_TRUE(avatar.showsPicture());
    // For a stranger the failure ends with the deletion: no fetch follows, and the error stays set
    // so that the initials are drawn.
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
    // The user is the same as before, so only the new stamp makes the state load again and notice
    // the URL.
    show(kFriend, QStringLiteral("1"));
    EXPECT_EQ(avatar.avatarPathText(), sources->fileOf(kFriend));
    EXPECT_EQ(sources->downloads, 1);
    // The stamp changes the key although the file keeps its path.
    EXPECT_EQ(avatar.imageKey(), sources->fileOf(kFriend) + "_1");

    const int reads = sources->urlReads;
    show(kFriend, QStringLiteral("1"));
    EXPECT_EQ(sources->urlReads, reads) << "the same id and stamp do not reload";

    // A refused or failed fetch leaves the initials, and a new load clears the failure.
    QFile::remove(sources->fileOf(kFriend));
    // File and entry both have to go; with the entry left, getCachedAvatarPath would still name a
    // path.
    sources->named.remove(kFriend);
    sources->urls.erase(kFriend);
    show(kFriend, QStringLiteral("2"));
    EXPECT_FALSE(avatar.showsPicture());
    sources->urls[kFriend] = "https://example.org/f.jpg";
    show(kFriend, QStringLiteral("3"));
    EXPECT_TRUE(avatar.showsPicture());
    EXPECT_FALSE(avatar.hasError());
}

// A picture of one colour, as the cache would hold it.
QByteArray plainPicture(const QColor& colour) {
    // Encoded as PNG, which is lossless, so the drawn colour can be compared with the one given.
    // The cache still stores it under a .jpg name.
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The disc as drawn: the grey loading circle while a friend's picture downloads, then the
// picture; a border 2 wide rings the loading circle, the picture and the initials, white
// unless given a colour, and nothing without it.
TEST_F(UserAvatarTest, TheDiscDrawsTheLoadingCircleWhileThePictureDownloadsAndTheBorderRingsEachState) {
    const QColor red(0xD0, 0x20, 0x20);
    // The default bytes are no picture; this test really draws the file, so it needs one that
    // decodes.
    sources->bytes = plainPicture(red);
    sources->urls[kFriend] = "https://example.org/f.jpg";
    // Has to be set before show(), or the flush there would finish the download and the loading
    // circle would never be seen.
    sources->gate = std::make_shared<core::Completer<void>>();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(test::qmlRoomImports() +
                          "import QtQuick\n"
                          "Rectangle {\n"
                          "    width: 120; height: 120; color: \"#3050A0\"\n"
                          "    UserAvatar { objectName: \"disc\"; x: 20; y: 20; radiusPx: 40; initials: \"A\"; background: \"#20A040\" }\n"
                          "}\n",
                      QUrl(QStringLiteral("qrc") + app::qmlResourceFolder() + QStringLiteral("/Frame.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    QQuickWindow window;
    auto* frame = qobject_cast<QQuickItem*>(root.get());
    // This sets only the visual parent. `root` still owns the item, and the window, declared
    // later, is destroyed first.
    frame->setParentItem(window.contentItem());
    window.resize(120, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* disc = root->findChild<QQuickItem*>(QStringLiteral("disc"));
    ASSERT_NE(disc, nullptr);
    disc->setProperty("avatarState", QVariant::fromValue<QObject*>(&avatar));
    // With a radius of 40 the centre is (40, 40). This point lies 39 from it, within the 2 wide
    // border; the next lies 26 from it, well inside.
    const QPointF edge(1, 40);   // inside the border, on the disc's left
    const QPointF inner(14, 40);  // inside the disc, clear of the spinner
    // Pending events run first, so property changes just made are in the picture that is grabbed.
    const auto drawn = [&] {
        QCoreApplication::processEvents();
        return window.grabWindow();
    };

    show(kFriend);
    ASSERT_TRUE(avatar.isLoading());
    const QColor grey(0xE0, 0xE0, 0xE0);
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, inner, grey)) << "the loading circle";
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, grey)) << "no border unless asked";
    disc->setProperty("showBorder", true);
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, Qt::white)) << "a white border by default";
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, inner, grey));

    // Lets the waiting download go on; the flush then runs the rest of the load, which sets the
    // picture's path.
    sources->gate->complete();
    clock.clock.flush();
    ASSERT_TRUE(avatar.showsPicture());
    // Polls because the state already has its path while the view may still be decoding the file.
    EXPECT_TRUE(test::waitUntil([&] { return test::drawnInColour(drawn(), disc, inner, red); }, 3000)) << "the picture";
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, Qt::white)) << "the border rings the picture";
    const QColor orange(0xFF, 0x88, 0x00);
    disc->setProperty("borderColor", orange);
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, orange));

    // The same state object moves to a stranger with no cached file, so the picture has to give
    // way to the initials without a loading phase.
    show(kStranger);
    ASSERT_FALSE(avatar.showsPicture());
    ASSERT_FALSE(avatar.isLoading());
    const QColor initials = disc->property("background").value<QColor>();
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, inner, initials)) << "the initials";
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, orange)) << "the border rings the initials";
    disc->setProperty("showBorder", false);
    EXPECT_TRUE(test::drawnInColour(drawn(), disc, edge, initials));
}

TEST_F(UserAvatarTest, WithoutSourcesTheInitialsShow) {
    // Replaces what the fixture installed. The load has to end without sources too, not stay in
    // its loading state.
    setAvatarSources(nullptr);
    show(kFriend);
    EXPECT_FALSE(avatar.showsPicture());
    EXPECT_FALSE(avatar.isLoading());
}

}  // namespace
