// Two friends on the local backend, each with a device of their own: A sets a profile
// picture and B's conversation list and chat header show it live, over the profile channel
// that B's friendship change opened; A removes it and both fall back to the initials. A
// failed read of the server's address keeps the picture B has.
#include "core/date_time.h"
#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/log_capture.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdlib>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace velm;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

namespace {

QByteArray avatarSyncBody(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The green of the centre of the shown picture, or -1 when none is shown.
int shownGreen(const app::UserAvatarState& avatar) {
    if (!avatar.showsPicture()) return -1;
    const QImage drawn(avatar.avatarPathText());
    return drawn.isNull() ? -1 : drawn.pixelColor(drawn.width() / 2, drawn.height() / 2).green();
}

class AvatarSyncOnDevserver : public ::testing::Test {
protected:
    ~AvatarSyncOnDevserver() override {
        auto& sync = app::AvatarSyncService::instance();
        runTask(sync.unsubscribeProfileChanges());
        sync.setAvatarUrlReader(nullptr);
        sync.initialize(nullptr);
        chat::FriendshipService::onFriendsChanged() = nullptr;
        app::setAvatarSources(nullptr);
    }

    void rpc(const BackendUser& as, const char* name, const QJsonObject& args) {
        const auto answer = backend.send("POST", QStringLiteral("/rest/v1/rpc/") + name, avatarSyncBody(args), {}, as.accessToken);
        EXPECT_EQ(answer.status, 200) << name << " " << answer.body.toStdString();
    }
    QString picture(const char* colour) {
        QImage image(60, 40, QImage::Format_RGB32);
        image.fill(QColor(colour));
        const QString path = dirs.file(QStringLiteral("pick_%1.png").arg(QString::fromLatin1(colour).mid(1)));
        image.save(path);
        return path;
    }
    bool logged(const QString& line) { return logs.contains(line); }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::LogCapture logs;
    test::BackendClient backend;
    // Outlives the test's body: the sync service's stamps go here until the fixture ends it.
    core::ProviderScope scope;
};

TEST_F(AvatarSyncOnDevserver, AFriendsNewPictureShowsLiveOnTheListAndTheHeaderAndItsRemovalFallsBackToInitials) {
    const BackendUser a = backend.signUp("AvLiveA");
    const BackendUser b = backend.signUp("AvLiveB");

    // A's device: a backend client, an avatar cache and preferences of its own.
    platform::InMemorySecureStore aSession;
    supabase::SupabaseClientOptions aOptions;
    aOptions.secureStore = &aSession;
    supabase::SupabaseClient aClient(QUrl(backend.url()), QString::fromLatin1(backend.anonKey()), aOptions);
    runTask(aClient.auth().signInWithPassword(a.email, a.password));
    ASSERT_TRUE(runTask(chat::ProfileService(&aClient).ensureCurrentUserProfile()));
    platform::PreferencesStore aPreferences;
    app::AvatarCache aCache(dirs.file("a_avatar_cache"), &aPreferences);
    app::AvatarService aAvatars(&aClient, &aCache);

    // B's device, this thread's, follows friendship changes live.
    test::SignedInAccount bDevice(backend, b, true);
    ASSERT_TRUE(runTask(chat::ProfileService().ensureCurrentUserProfile()));
    ASSERT_TRUE(waitUntil([] { return chat::FriendshipService::realtimeJoined(); }, 20000));
    app::AvatarCache::shared().removeCachedAvatar(a.id);
    auto& sync = app::AvatarSyncService::instance();
    sync.initialize(&scope);
    runTask(sync.subscribeProfileChanges());
    EXPECT_TRUE(sync.channelNames().isEmpty()) << "no friends yet, nothing followed";

    // They become friends: the friendship change opens B's profile channel.
    rpc(a, "send_friend_request_with_intro", {{"p_target", b.id}});
    rpc(b, "accept_friend_request", {{"p_other", a.id}});
    ASSERT_TRUE(waitUntil([&] { return sync.channelNames() == QStringList{"avatar-" + b.id + "-0"}; }, 20000))
        << sync.channelNames().join(',').toStdString();
    ASSERT_TRUE(waitUntil([&] { return logged("AVATAR REALTIME: shard 0 subscribed for 1 friend(s)"); }, 20000));

    // B's list holds the conversation with A; B has the chat with A open.
    const auto direct = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                     avatarSyncBody({{"user1_id", a.id}, {"user2_id", b.id}}), {}, a.accessToken);
    ASSERT_EQ(direct.status, 200) << direct.body.toStdString();
    const QString chatId = direct.json.toString();
    chat::ChatDatabase& db = chat::ChatSession::requireDb();
    db.upsertUser(chat::UsersCompanion::insert(a.id, a.username, "Ada", "system"));
    auto row = chat::ChatsCompanion::insert(chatId, "direct", chat::idListJson({a.id}), "{}", "[]", "{}");
    row.participantId = a.id;
    row.lastMessageText = QStringLiteral("hello");
    row.lastMessageAt = core::DateTime::nowUtc();
    db.createChat(row);
    app::setAvatarSources(app::liveUserAvatarSources());
    app::Navigator navigator;
    app::ChatListScreenState list(scope, navigator);
    ASSERT_EQ(list.model().rowCount(), 1);
    app::UserAvatarState* listed = list.model().userAvatar(chatId);
    ASSERT_NE(listed, nullptr);
    app::RefreshingUserAvatar header(scope);
    header.show(a.id, a.username, 16);
    ASSERT_TRUE(waitUntil([&] { return !listed->isLoading() && !header.isLoading(); }));
    EXPECT_FALSE(listed->showsPicture());
    EXPECT_FALSE(header.showsPicture());

    // A sets a picture; both of B's discs show it without B doing anything.
    const std::optional<QString> url = runTask(aAvatars.uploadAndSetAvatar(picture("#2A9D8F"), a.id));
    ASSERT_TRUE(url) << logs.texts().join('\n').right(1500).toStdString();
    ASSERT_TRUE(waitUntil([&] { return std::abs(shownGreen(*listed) - 0x9D) < 16 && std::abs(shownGreen(header) - 0x9D) < 16; },
                          20000))
        << logs.texts().join('\n').right(2000).toStdString();
    EXPECT_TRUE(logged("AVATAR REALTIME: avatar changed for " + a.id));
    EXPECT_EQ(app::AvatarCache::shared().cachedUrl(a.id), url);

    // A failed read of the server's address is no removed picture.
    sync.setAvatarUrlReader([](QString) -> QCoro::Task<std::optional<QString>> {
        throw std::runtime_error("SocketFailure: offline");
        co_return std::nullopt;
    });
    runTask(sync.refreshUserAvatar(a.id));
    EXPECT_TRUE(app::AvatarCache::shared().trySynchronousCachedPathForLogicalId(a.id));
    EXPECT_TRUE(header.showsPicture());
    sync.setAvatarUrlReader(nullptr);

    // A removes it: both discs fall back to the initials and B's copy goes.
    ASSERT_TRUE(runTask(aAvatars.removeAvatar(a.id)));
    ASSERT_TRUE(waitUntil(
        [&] { return !listed->showsPicture() && !listed->isLoading() && !header.showsPicture() && !header.isLoading(); },
        20000))
        << logs.texts().join('\n').right(2000).toStdString();
    EXPECT_FALSE(app::AvatarCache::shared().trySynchronousCachedPathForLogicalId(a.id));
    EXPECT_FALSE(app::AvatarCache::shared().cachedUrl(a.id));
    EXPECT_FALSE(aCache.trySynchronousCachedPathForLogicalId(a.id)) << "and A's own";
}

}  // namespace
