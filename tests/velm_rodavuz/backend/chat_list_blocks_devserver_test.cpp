// The home list's block mark follows the signed-in user's blocks on the local backend: the
// cache the per-user start loads, a block taken on this device and its end, each redrawn at
// once.
#include "tests/backend/http/backend_client.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/backend/signed_in_account.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/friendship/block_request.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/home/home_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace velm;
using test::BackendUser;
using test::runTask;

namespace {

// Creates the list screen through the ScreenRegistry and reads the block flags of its rows by peer
// id after each change. The users and chats are written to Ben's local database before the screen
// exists, while the blocks come from the server into BlockService's cache. The same screen
// instance serves the whole test, so each later block or unblock has to reach rows that are
// already there. The registry entry and the cache are shared by the whole process, so both are
// cleared at the end.
QByteArray bodyOf(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

TEST(ChatListBlocksOnDevserver, ARowShowsItsPeersBlockAsItIsTakenAndEnded) {
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
    const BackendUser ada = backend.signUp("Ada");
    const BackendUser ben = backend.signUp("Ben");
    const BackendUser cem = backend.signUp("Cem");
    const auto made = backend.send("POST", "/rest/v1/rpc/get_or_create_direct_conversation",
                                   bodyOf({{"user1_id", ben.id}, {"user2_id", ada.id}}), {}, ben.accessToken);
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const QString withAda = made.json.toString();
    // Ben already blocks Cem from another device.
    const auto earlier = backend.send("POST", "/rest/v1/rpc/set_block", bodyOf({{"p_target", cem.id}}), {}, ben.accessToken);
    // Any success status will do, since a function that returns nothing may answer 204 instead of
    // 200.
    ASSERT_LT(earlier.status, 300) << earlier.body.toStdString();

    test::SignedInAccount signedIn(backend, ben, false);
    chat::ChatDatabase& db = chat::ChatSession::requireDb();
    for (const BackendUser* peer : {&ada, &cem}) {
        db.upsertUser(chat::UsersCompanion::insert(peer->id, peer->username, peer->username, "system"));
        // Only Ada's chat exists on the server. Cem's gets a fixed id of its own, because his row
        // is needed only in the local list.
        const QString id = peer == &ada ? withAda : QStringLiteral("c0000000-0000-4000-8000-00000000c3c3");
        auto c = chat::ChatsCompanion::insert(id, "direct", chat::idListJson({peer->id}), "{}", "[]", "{}");
        c.participantId = peer->id;
        c.lastMessageAt = core::DateTime::nowUtc();
        db.createChat(c);
    }

    core::ProviderScope scope;
    app::Navigator navigator;
    // Declared after the scope and the navigator, so it is destroyed before them, along with any
    // children it has.
    QObject owner;
    app::defineChatListSection(scope, [&navigator]() -> app::Navigator& { return navigator; });
    const app::ScreenInstance list = app::ScreenRegistry::create(
        app::ScreenRequest{QStringLiteral("ChatListScreen"), QVariantMap{{"mode", "narrow"}}, {}}, &owner);
    auto* state = qobject_cast<app::ChatListScreenState*>(list.model);
    ASSERT_NE(state, nullptr);
    // Looks the row up again on each call and returns a copy, so no check sees a value from before
    // a change. A missing row is recorded as a failure and a default row keeps the test going.
    const auto rowOf = [&](const QString& peer) {
        for (int at = 0; at < state->model().rowCount(); ++at)
            if (const app::ChatListTileData& row = state->model().row(at); row.openPeerId == peer) return row;
        ADD_FAILURE() << "no row for " << peer.toStdString();
        return app::ChatListTileData{};
    };

    // The per-user start loads the cache: the block from the other device shows.
    chat::BlockService blocks;
    runTask(blocks.ensureCacheLoaded());
    EXPECT_TRUE(rowOf(cem.id).blocked);
    EXPECT_TRUE(rowOf(cem.id).openBlocked);
    EXPECT_FALSE(rowOf(ada.id).blocked);

    // The row is read as soon as this task ends, with no further wait, so the redraw has to be
    // done by then.
    ASSERT_TRUE(runTask(chat::block_request::blockUser(ada.id)));
    EXPECT_TRUE(rowOf(ada.id).blocked) << "redrawn without a reload";
    EXPECT_TRUE(rowOf(ada.id).openBlocked);

    ASSERT_TRUE(runTask(chat::block_request::unblockUser(ada.id)));
    EXPECT_FALSE(rowOf(ada.id).blocked);
    ASSERT_TRUE(runTask(blocks.unblockUser(cem.id)));
    EXPECT_FALSE(rowOf(cem.id).blocked);

    // The server agrees: a fresh load finds no block left.
    runTask(blocks.ensureCacheLoaded(true));
    EXPECT_FALSE(rowOf(ada.id).blocked);
    EXPECT_FALSE(rowOf(cem.id).blocked);

    chat::BlockService::resetCacheForSignOut();
    // The definition holds a lambda that refers to the local navigator, so it must not outlast
    // this test.
    app::ScreenRegistry::undefine(QStringLiteral("ChatListScreen"));
}

}  // namespace
