// A new profile picture saved on the profile editor replaces the old one on the local
// backend, and a friend's avatar draws it; a hostile second account can neither overwrite,
// delete nor re-point the owner's picture. A stranger's picture is never fetched once the
// friendship cache is known.
#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_clock.h"
#include "tests/velm_chat/services/call/fake_call_transport.h"
#include "tests/velm_chat/services/call/fake_peer_connection.h"
#include "velm_chat/providers/account_call_backend.h"
#include "velm_chat/services/call/call_signaling_service.h"
#include "velm_chat/services/call/turn_credentials_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/screens/settings/profile_edit_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;

namespace {

// Writes a 40x30 image of one flat colour into the test's folder and returns its path. The size is
// deliberately neither square nor large, so that a picture which comes back as 400x400 must have
// gone through the upload's own processing. Reusing a name in the same folder replaces the earlier
// file.
QString picturePath(const test::TempDir& dir, const char* name, const char* colour) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(colour));
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(name));
    image.save(path);
    return path;
}

// 1 when the public address of the object answers with it, else 0.
int storedObjects(test::BackendClient& backend, const QString& name) {
    // No access token goes along. Any status but 200 counts as 0, so a test that expects 0 should
    // first have seen 1 for the same name.
    return backend.send("GET", "/storage/v1/object/public/avatars/" + name).status == 200 ? 1 : 0;
}

// Makes two accounts friends by the two real steps: a asks, then b accepts. The ASSERTs inside are
// why it returns void.
void befriend(test::BackendClient& backend, const BackendUser& a, const BackendUser& b) {
    const auto body = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    const auto sent = backend.send("POST", "/rest/v1/rpc/send_friend_request_with_intro", body({{"p_target", b.id}}), {},
                                   a.accessToken);
    ASSERT_EQ(sent.status, 200) << sent.body.toStdString();
    // Accepting runs under b's token and names a, the one who asked; the two ids swap places
    // between the calls.
    const auto accepted =
        backend.send("POST", "/rest/v1/rpc/accept_friend_request", body({{"p_other", a.id}}), {}, b.accessToken);
    ASSERT_EQ(accepted.status, 200) << accepted.body.toStdString();
}

// Sets a picture of one colour as the user's own, from a device of the user's own.
std::optional<QString> setPictureAs(test::BackendClient& backend, const BackendUser& user, const test::TempDir& dir,
                                    const char* colour) {
    // A client of its own with an in-memory session, so this sign-in leaves the shared client
    // instance alone. The options keep a pointer to the store, which is why it is declared before
    // the client.
    platform::InMemorySecureStore session;
    supabase::SupabaseClientOptions options;
    options.secureStore = &session;
    supabase::SupabaseClient client(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), options);
    runTask(client.auth().signInWithPassword(user.email, user.password));
    // The profile row has to exist before a picture can be set on it. The empty result makes the
    // caller's ASSERT_TRUE fail.
    if (!runTask(chat::ProfileService(&client).ensureCurrentUserProfile())) return std::nullopt;
    platform::PreferencesStore preferences;
    // A cache folder named after the user, apart from AvatarCache::shared(), so the upload does
    // not hand the picture to the avatars under test.
    app::AvatarCache cache(QDir(dir.path()).filePath("cache_" + user.id), &preferences);
    app::AvatarService avatars(&client, &cache);
    return runTask(avatars.uploadAndSetAvatar(picturePath(dir, "own.png", colour), user.id));
}

// Reads the profile row with the token of `as`, so it shows what that account sees. A missing row
// and a null avatar_url both come out as an empty string.
QString avatarUrlOf(test::BackendClient& backend, const BackendUser& as, const QString& id) {
    const auto answer = backend.send("GET", "/rest/v1/profiles?select=avatar_url&id=eq." + id, {}, {}, as.accessToken);
    return answer.json.toArray().first()["avatar_url"].toString();
}

TEST(ProfileAvatarOnDevserver, ANewPictureReplacesTheOldOneAndAnotherAccountDrawsIt) {
    test::TempDir dir;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    const BackendUser owner = backend.signUp("PicOwner");
    const BackendUser viewer = backend.signUp("PicViewer");
    QString oldObject;
    QString newUrl;
    {
        // The owner's sign-in lasts only to the end of this block; the viewer's follows in the
        // next one, as both use the shared client.
        test::SignedInAccount signedIn(backend, owner, false);
        ASSERT_TRUE(runTask(chat::ProfileService().ensureCurrentUserProfile()));
        core::ProviderScope scope;
        const auto live = app::chatProfileEditBackend(scope);
        // The first picture goes up through the same backend object the editor gets below, so the
        // save has a real old object to replace.
        const std::optional<QString> oldUrl = runTask(live->uploadAndSetAvatar(picturePath(dir, "old.png", "#E76F51"), owner.id));
        ASSERT_TRUE(oldUrl) << logs.texts().join('\n').right(1500).toStdString();
        oldObject = *chat::ProfileService::avatarObjectPath(*oldUrl);
        // The old object must be there now, or its absence after the save would prove nothing.
        ASSERT_EQ(storedObjects(backend, oldObject), 1);

        app::ThemeNotifier theme;
        app::SnackBarHost snacks;
        app::Navigator navigator;
        app::DialogService dialogs{navigator};
        app::SettingsHost host;
        // These callbacks hand out references to the locals above. The page is declared after them
        // all, so it is destroyed first and never outlives what it refers to.
        host.theme = [&theme]() -> app::ThemeNotifier& { return theme; };
        host.snackBars = [&snacks]() -> app::SnackBarHost& { return snacks; };
        host.dialogs = [&dialogs]() -> app::DialogService& { return dialogs; };
        host.navigator = [&navigator]() -> app::Navigator& { return navigator; };
        host.currentUser = [&owner]() {
            return std::optional<login::User>(login::User{owner.id, {}, owner.username, owner.username, std::nullopt});
        };
        // Two routes are pushed so that the editor closing itself after the save can be seen: only
        // SettingsScreen is left at the end.
        navigator.push(QStringLiteral("SettingsScreen"));
        navigator.push(QStringLiteral("ProfileEditScreen"));
        app::ProfileEditScreen page(scope, host, live);
        runTask(page.loadUserData());
        EXPECT_EQ(page.avatarUrl(), oldUrl);
        page.setPickedImage(picturePath(dir, "new.png", "#2A9D8F"));
        runTask(page.saveProfile());
        EXPECT_EQ(snacks.text(), QStringLiteral("Profile updated successfully"));
        ASSERT_TRUE(page.avatarUrl());
        newUrl = *page.avatarUrl();
        // The new picture gets an address of its own instead of reusing the old one, so the two
        // objects can be checked separately.
        EXPECT_NE(newUrl, *oldUrl);
        // Asked of the backend, not of the page, so it proves that the profile row itself was
        // changed.
        EXPECT_EQ(avatarUrlOf(backend, owner, owner.id), newUrl);
        EXPECT_EQ(storedObjects(backend, *chat::ProfileService::avatarObjectPath(newUrl)), 1);
        EXPECT_EQ(storedObjects(backend, oldObject), 0) << "the old object goes once the new one is set";
        EXPECT_EQ(navigator.routeNames(), QStringList{"SettingsScreen"});
    }
    // The viewer's device has never held the owner's picture; only friends' pictures are fetched.
    app::AvatarCache::shared().removeCachedAvatar(owner.id);
    // The friendship is in place before the viewer signs in, so it is already there when the
    // viewer's session begins.
    befriend(backend, owner, viewer);
    const QString newObject = *chat::ProfileService::avatarObjectPath(newUrl);
    {
        test::SignedInAccount signedIn(backend, viewer, false);
        ASSERT_TRUE(runTask(chat::ProfileService().ensureCurrentUserProfile()));
        // The avatar sources are global to the process; they are taken back to nullptr at the end
        // of this block, before the sign-in ends.
        app::setAvatarSources(app::liveUserAvatarSources());
        app::UserAvatarState avatar;
        avatar.configure(owner.id, owner.username, 24, std::nullopt);
        ASSERT_TRUE(test::waitUntil([&]() { return avatar.showsPicture(); }, 10000));
        const QImage drawn(avatar.avatarPathText());
        ASSERT_FALSE(drawn.isNull());
        EXPECT_EQ(drawn.size(), QSize(400, 400)) << "the picture as it left the owner's device";
        // The new colour #2A9D8F has green 0x9D = 157 and the old #E76F51 has 0x6F = 111. The
        // tolerance of 12 accepts 145 to 169, enough for small shifts from scaling and encoding,
        // yet the old picture cannot pass.
        EXPECT_NEAR(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2).green(), 0x9D, 12) << "the new picture";

        // The viewer turned hostile: the owner's picture stays the owner's.
        chat::ProfileService profiles;
        EXPECT_FALSE(runTask(profiles.deleteAvatarObject(newUrl)));
        // The false above only tells what the service reported; this asks the storage whether the
        // object is really still there.
        EXPECT_EQ(storedObjects(backend, newObject), 1);
        // Sent as a raw request, past the app's own checks, so the server has to refuse it. With
        // x-upsert the request asks to replace the object, so a refusal is not merely about the
        // name being taken.
        const auto overwrite = backend.send("POST", "/storage/v1/object/avatars/" + newObject, "not the owner's",
                                            {{"Content-Type", "image/jpeg"}, {"x-upsert", "true"}}, viewer.accessToken);
        EXPECT_EQ(overwrite.status / 100, 4) << overwrite.body.toStdString();
        EXPECT_FALSE(runTask(profiles.updateUserProfile(owner.id, QStringLiteral("http://elsewhere.example/x.jpg"))));
        // The row is read back because a refused update must also leave the old address in place.
        EXPECT_EQ(avatarUrlOf(backend, viewer, owner.id), newUrl);
        // An address that names another person's folder is not the viewer's picture: the
        // server does not take it for his profile, nor does the loader show it as his.
        EXPECT_FALSE(runTask(profiles.updateUserProfile(viewer.id, newUrl)));
        const auto loader = app::GroupAvatarLoader::live();
        ASSERT_TRUE(loader);
        EXPECT_FALSE(runTask(loader->getUserAvatarPath(viewer.id, newUrl)));
        app::setAvatarSources(nullptr);
    }
    app::AvatarCache::shared().removeCachedAvatar(owner.id);
}

// The call engine keeps the own name and picture for its invites; a new picture and a
// removed one each reach the very next invite, not one half an hour later.
TEST(ProfileAvatarOnDevserver, TheNextCallInviteCarriesTheChangedOrRemovedPicture) {
    test::TempDir dir;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    const BackendUser owner = backend.signUp("PicCaller");
    test::SignedInAccount signedIn(backend, owner, false);
    ASSERT_TRUE(runTask(chat::ProfileService().ensureCurrentUserProfile()));
    test::FakeClockScope time;
    // The engine reads the profile as the program's does; only the call's own traffic is
    // faked (no peer to ring, no media).
    test::FakeCallTransport* transport = nullptr;
    auto& holder = chat::CallServiceHolder::instance();
    runTask(holder.initializeGlobalCallService([&transport] {
        chat::CallServiceHolder::Parts parts;
        auto fake = std::make_unique<test::FakeCallTransport>();
        transport = fake.get();
        parts.signaling = std::make_unique<chat::CallSignalingService>(std::move(fake));
        // Starts from the real account backend and replaces single functions below; what is not
        // replaced, the profile read among them, still goes to the local server.
        chat::CallBackend calls = chat::accountCallBackend(supabase::SupabaseClient::instance());
        // Each call an id of its own (the engine copies its backend).
        auto placed = std::make_shared<int>(0);
        // The counter is raised before use, so the three calls of this test are call-1, call-2 and
        // call-3.
        calls.placeCall = [placed](QString, QString, QString) -> QCoro::Task<QString> {
            co_return QStringLiteral("call-%1").arg(++*placed);
        };
        calls.readCall = [](QString) -> QCoro::Task<std::optional<QJsonObject>> { co_return std::nullopt; };
        calls.updateCall = [](QString, QJsonObject) -> QCoro::Task<> { co_return; };
        calls.microphoneAvailable = []() -> QCoro::Task<bool> { co_return true; };
        calls.bindRecords = {};
        calls.backfillRecords = {};
        // The engine is given a plain pointer to the signaling service, so that has to be built
        // first and both travel together in Parts.
        parts.engine = std::make_unique<chat::CallService>(
            parts.signaling.get(), calls,
            std::make_shared<chat::TurnCredentialsService>([]() -> QCoro::Task<QJsonArray> { co_return QJsonArray{}; },
                                                           std::nullopt),
            [] { return std::make_unique<test::FakePeerConnection>(); });
        return parts;
    }),
            &time.clock, 10, 100000, 5);
    ASSERT_TRUE(transport);
    transport->join();
    chat::CallService& engine = holder.callService();
    // The picture of the invite of a call placed now, once the invite has gone out (after
    // the engine's read of the profile), then hung up.
    const auto invites = [&]() {
        // Goes through all broadcasts so far and keeps the invites in sending order, so last() is
        // the newest one.
        QList<QJsonObject> sent;
        for (const auto& [topic, payload] : transport->broadcasts) {
            if (payload.value("signalType") == QStringLiteral("call:invite")) sent << payload;
        }
        return sent;
    };
    const auto invitePicture = [&]() -> QJsonValue {
        // Counted before the call starts, so an invite from an earlier call is not taken for this
        // one.
        const qsizetype before = invites().size();
        runTask(engine.startCall(QStringLiteral("conv"), QStringLiteral("peer"), QStringLiteral("Pat"), [] {}), &time.clock,
                10, 100000, 5);
        // The timeout gives back a string on purpose: it equals no picture address, and it also
        // fails the removed-picture check, which a null would have passed.
        if (!test::waitUntil([&] { return invites().size() > before; }, 10000)) return QStringLiteral("no invite");
        const QJsonValue picture = invites().last().value("callerAvatarUrl");
        runTask(engine.hangup(), &time.clock, 10, 100000, 5);
        // Moves the fake clock past the teardown time, so the next startCall meets an engine that
        // has finished with this call.
        time.clock.advance(chat::CallService::kTearingDownMs);
        return picture;
    };

    app::AvatarService avatars;
    const std::optional<QString> first = runTask(avatars.uploadAndSetAvatar(picturePath(dir, "a.png", "#E76F51"), owner.id));
    ASSERT_TRUE(first) << logs.texts().join('\n').right(1500).toStdString();
    EXPECT_EQ(invitePicture().toString(), *first);
    const std::optional<QString> second = runTask(avatars.uploadAndSetAvatar(picturePath(dir, "b.png", "#2A9D8F"), owner.id));
    ASSERT_TRUE(second);
    // The addresses must differ, or an invite with the stale first picture would pass the next
    // check.
    ASSERT_NE(*second, *first);
    EXPECT_EQ(invitePicture().toString(), *second) << "a changed picture";
    ASSERT_TRUE(runTask(avatars.removeAvatar(owner.id)));
    // A null and a missing callerAvatarUrl both count as removed, since neither is a string.
    EXPECT_FALSE(invitePicture().isString()) << "a removed picture";
    // The holder is a process-wide instance, so it is disposed while the fake clock and the
    // sign-in still exist.
    runTask(holder.disposeGlobalCallService(), &time.clock, 10, 100000, 5);
    app::AvatarCache::shared().removeCachedAvatar(owner.id);
}

TEST(ProfileAvatarOnDevserver, OnceTheFriendshipCacheIsKnownAFriendsPictureIsFetchedAndAStrangersIsNot) {
    test::TempDir dir;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    const BackendUser viewer = backend.signUp("PicSeer");
    const BackendUser friendOf = backend.signUp("PicFriend");
    const BackendUser stranger = backend.signUp("PicStranger");
    befriend(backend, friendOf, viewer);
    ASSERT_TRUE(setPictureAs(backend, friendOf, dir, "#2A9D8F"));
    ASSERT_TRUE(setPictureAs(backend, stranger, dir, "#E76F51"));
    // A picture left in the shared cache would be drawn without a fetch and spoil both cases.
    for (const BackendUser* user : {&friendOf, &stranger}) app::AvatarCache::shared().removeCachedAvatar(user->id);

    test::SignedInAccount signedIn(backend, viewer, false);
    // The stranger's case only means something once the friendships are known, so the test stops
    // here if they are not.
    ASSERT_TRUE(chat::FriendshipService::isLoaded());
    app::setAvatarSources(app::liveUserAvatarSources());
    struct Case {
        const BackendUser& user;
        bool fetched;
    };
    for (const Case& c : {Case{friendOf, true}, Case{stranger, false}}) {
        SCOPED_TRACE(c.user.username.toStdString());
        app::UserAvatarState avatar;
        avatar.configure(c.user.id, c.user.username, 24, std::nullopt);
        // A stranger's fetch, had it started, would show well within the shorter wait.
        const bool shown = test::waitUntil([&]() { return avatar.showsPicture(); }, c.fetched ? 10000 : 3000);
        EXPECT_EQ(shown, c.fetched) << logs.texts().join('\n').right(1500).toStdString();
        // Looks into the cache as well: for the stranger it must be empty, which rules out a fetch
        // that ran but was not drawn.
        EXPECT_EQ(app::AvatarCache::shared().trySynchronousCachedPathForLogicalId(c.user.id).has_value(), c.fetched);
        // The avatar has settled in both cases; the stranger's is not just still waiting for its
        // picture.
        EXPECT_FALSE(avatar.isLoading());
    }
    // A stranger whose picture this device already holds is shown it from the cache.
    QImage held(20, 20, QImage::Format_RGB32);
    held.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    held.save(&buffer, "JPG");
    // The address stored with the bytes is not the backend's, so the picture can only come from
    // the cache entry itself.
    app::AvatarCache::shared().store(stranger.id, QStringLiteral("http://127.0.0.1:9/avatars/held.jpg"), bytes);
    app::UserAvatarState cached;
    cached.configure(stranger.id, stranger.username, 24, std::nullopt);
    // Checked straight after configure() without a wait, so the cached picture has to be there at
    // once.
    EXPECT_TRUE(cached.showsPicture());
    app::setAvatarSources(nullptr);
    for (const BackendUser* user : {&friendOf, &stranger}) app::AvatarCache::shared().removeCachedAvatar(user->id);
}

}  // namespace
