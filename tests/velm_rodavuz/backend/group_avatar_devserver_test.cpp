// A group's picture in the backend's avatars bucket reaches a member's avatar cache through
// the loader the conversation list uses; an account outside the group is refused the
// object and caches nothing. A member's new picture leaves the device as the 400 x 400
// square and is cached from the chosen file; an outsider cannot put one in the group's folder.
#include "tests/backend/http/backend_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;

namespace {

// Compact output, without line breaks or indenting, serves as the request body of the calls below.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// A group with its admin, made on the backend as the admin.
QString groupOf(test::BackendClient& backend, const BackendUser& admin) {
    // The Prefer header makes the backend answer with the inserted row. Without it the body would
    // hold no id for the next call to use.
    const auto created = backend.send("POST", "/rest/v1/conversations", json({{"is_group", true}, {"name", "Klasse 7b"}}),
                                      {{"Prefer", "return=representation"}}, admin.accessToken);
    EXPECT_EQ(created.status, 201) << created.body.toStdString();
    // Inserted rows come back as an array even when there is one, hence the first element.
    const QString group = created.json.toArray().first()["id"].toString();
    // The membership needs the conversation's id, so it is a second call. The checks here are
    // EXPECT because ASSERT returns without a value, which a function returning QString cannot do.
    const auto joined = backend.send("POST", "/rest/v1/participants",
                                     json({{"conversation_id", group}, {"user_id", admin.id}, {"role", "admin"}}), {},
                                     admin.accessToken);
    EXPECT_EQ(joined.status, 201) << joined.body.toStdString();
    return group;
}

TEST(GroupAvatarOnDevserver, AMembersNewPictureIsTheSquareAndIsCachedFromTheChosenFile) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const BackendUser admin = backend.signUp("GrpSetter");
    const BackendUser stranger = backend.signUp("GrpIntruder");
    const QString group = groupOf(backend, admin);
    // The size tells the two pictures apart later: 1200 x 800 can only be the chosen file, 400 x
    // 400 only the uploaded square.
    QImage wide(1200, 800, QImage::Format_RGB32);
    wide.fill(QColor("#2A9D8F"));
    const QString chosen = dirs.file("group.png");
    ASSERT_TRUE(wide.save(chosen));
    const QString key = app::AvatarService::groupAvatarCacheKey(group);
    // The cache is one shared object, so an entry left under this key could stand in for the one
    // this test expects.
    app::AvatarCache::shared().removeCachedAvatar(key);
    {
        test::SignedInAccount member(backend, admin, false);
        app::AvatarService avatars;
        const std::optional<QString> url = runTask(avatars.uploadGroupAvatar(chosen, group));
        ASSERT_TRUE(url);
        // Takes what follows the bucket's part of the address:
        // ".../public/avatars/groups/G/avatar_1.jpg" gives "groups/G/avatar_1.jpg". An address
        // without that part gives an empty string and fails the next check.
        const QString object = url->section("/public/avatars/", 1);
        EXPECT_TRUE(object.startsWith("groups/" + group + "/avatar_")) << object.toStdString();
        const auto stored = backend.send("GET", "/storage/v1/object/avatars/" + object, {}, {}, admin.accessToken);
        ASSERT_EQ(stored.status, 200);
        EXPECT_EQ(QImage::fromData(stored.body).size(), QSize(400, 400));

        // The chosen file itself is the cached picture; no download follows.
        runTask(avatars.cacheGroupAvatarFromLocalFile(*url, group, chosen));
        const std::optional<QString> cached = avatars.getCachedGroupAvatarPath(group);
        ASSERT_TRUE(cached);
        EXPECT_EQ(QImage(*cached).size(), QSize(1200, 800));
        // Blanks around the address must not count as a different picture: the padded one has to
        // give the same path as before.
        EXPECT_EQ(runTask(avatars.getGroupAvatarPath(group, "  " + *url + " ")), cached);
        EXPECT_FALSE(runTask(avatars.getGroupAvatarPath(group, "   "))) << "a blank address is no picture";
    }
    app::AvatarCache::shared().removeCachedAvatar(key);
    {
        test::SignedInAccount outsider(backend, stranger, false);
        app::AvatarService avatars;
        // Group and file are the ones the admin uploaded with a moment ago. Only the signed-in
        // account differs, so the empty result comes from that.
        EXPECT_FALSE(runTask(avatars.uploadGroupAvatar(chosen, group))) << "the bucket's policy refuses a non-member";
    }
}

TEST(GroupAvatarOnDevserver, AMemberCachesTheGroupsPictureAndAStrangerGetsNone) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const BackendUser admin = backend.signUp("GrpAdmin");
    const BackendUser stranger = backend.signUp("GrpStranger");
    const QString group = groupOf(backend, admin);

    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(QColor("#2A9D8F"));
    // The encoded bytes are kept, so the cached file can be compared byte for byte and not just by
    // size or colour.
    QByteArray picture;
    QBuffer buffer(&picture);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    const QString object = "groups/" + group + "/avatar_1.jpg";
    const auto uploaded = backend.send("POST", "/storage/v1/object/avatars/" + object, picture,
                                       {{"Content-Type", "image/jpeg"}}, admin.accessToken);
    // Integer division accepts every 2xx answer: 200 / 100 and 204 / 100 are both 2, while 403 /
    // 100 is 4.
    ASSERT_EQ(uploaded.status / 100, 2) << uploaded.body.toStdString();
    // The loader gets the public form of the address, although the upload went to the path without
    // "public/".
    const QString url = backend.url() + "/storage/v1/object/public/avatars/" + object;

    {
        test::SignedInAccount member(backend, admin, false);
        const auto loader = app::GroupAvatarLoader::live();
        ASSERT_TRUE(loader);
        const std::optional<QString> path = runTask(loader->getGroupAvatarPath(group, url));
        ASSERT_TRUE(path);
        QFile file(*path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), picture);
        // The cache has to remember which address the file came from, so asking again with the
        // same one calls for no new download.
        EXPECT_FALSE(app::AvatarCache::shared().needsUpdate(app::GroupAvatarLoader::groupAvatarCacheKey(group), url));
    }
    // Both accounts use the same cache and key. Without this the outsider could be handed the
    // member's file and the refusal would not be tested.
    app::AvatarCache::shared().removeCachedAvatar(app::GroupAvatarLoader::groupAvatarCacheKey(group));
    {
        test::SignedInAccount outsider(backend, stranger, false);
        const auto loader = app::GroupAvatarLoader::live();
        ASSERT_TRUE(loader);
        EXPECT_FALSE(runTask(loader->getGroupAvatarPath(group, url))) << "the bucket's policy refuses a non-member";
        // A refused download must leave no entry behind, not even an empty one that a later lookup
        // would return as a path.
        EXPECT_FALSE(app::AvatarCache::shared().trySynchronousCachedPathForLogicalId(
            app::GroupAvatarLoader::groupAvatarCacheKey(group)));
    }
}

}  // namespace
