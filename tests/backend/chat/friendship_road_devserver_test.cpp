// Two accounts find each other and become friends against the local backend, each on a
// thread of its own (its own backend client, chat database and friendship cache), as two
// devices would.
#include "core/async.h"
#include "platform/secure_store.h"
#include "supabase/errors.h"
#include "supabase/supabase_client.h"
#include "tests/backend/chat/run_once.h"
#include "tests/backend/chat/signed_in_thread.h"
#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_run.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_chat/services/network/query_result.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>

using namespace velm;
using namespace velm::chat;
using test::BackendUser;
using test::runTask;
using test::waitUntil;

namespace {

// One account signed in on this thread: backend client, chat database and key.
struct FriendshipDevice {
    explicit FriendshipDevice(const test::BackendClient& backend, const BackendUser& user)
        : session(backend, user), user(user) {
        auto calls = std::make_shared<int>(0);
        auto query = [calls](QString, std::function<QCoro::Task<QJsonValue>()> operation, int, qint64) {
            return test::runOnce(calls, std::move(operation));
        };
        auto source = []() -> supabase::SupabaseClient& { return supabase::SupabaseClient::instance(); };
        encryption = std::make_unique<EncryptionService>(std::make_shared<SupabaseEncryptionBackend>(query, source),
                                                         &keys);
        runTask(encryption->resolveIdentityState(user.id));
    }
    ~FriendshipDevice() { FriendshipService::resetCacheForSignOut(); }

    test::SignedInThread session;
    BackendUser user;
    platform::InMemorySecureStore keys;
    std::unique_ptr<EncryptionService> encryption;
    FriendshipService friendships;
};

class FriendshipRoad : public ::testing::Test {
protected:
    test::TempDir dirs;
    test::PreferencesScope prefs;
    test::BackendClient backend;
};

TEST_F(FriendshipRoad, AFindsBSendsAnEncryptedNoteBAcceptsLiveAndAOpensTheirConversation) {
    const BackendUser a = backend.signUp("RoadA");
    const BackendUser b = backend.signUp("RoadB");
    // Accounts named as given: one that "_" as a wildcard would also match, and one with the
    // backend's wildcard "*" in the place of B's "_".
    const auto signUpNamed = [&](const QString& username) {
        const auto response = backend.send(
            "POST", "/auth/v1/signup",
            QJsonDocument(QJsonObject{{"email", username.toLower() + "@velm.local"},
                                      {"password", "pw-named-123456"},
                                      {"data", QJsonObject{{"username", username}}}})
                .toJson(QJsonDocument::Compact));
        EXPECT_EQ(response.status, 200) << response.body.toStdString();
        return response.json["user"]["id"].toString();
    };
    QString lookalikeName = b.username;
    lookalikeName.replace('_', 'x');
    ASSERT_FALSE(signUpNamed(lookalikeName).isEmpty());
    QString starName = b.username;
    starName.replace('_', '*');
    const QString starId = signUpNamed(starName);
    ASSERT_FALSE(starId.isEmpty());

    std::atomic<int> bStage{0};
    std::atomic<int> aStage{0};
    const QString note = QStringLiteral("Hallo, ich bin aus der 7b 👋");

    auto deviceB = [&] {
        FriendshipDevice device(backend, b);
        runTask(device.friendships.hydrateFromLocal());
        runTask(device.friendships.ensureCacheLoaded());
        runTask(device.friendships.subscribeRealtime());
        ASSERT_TRUE(waitUntil([] { return FriendshipService::realtimeJoined(); }));
        bStage = 1;

        // The request arrives live among the incoming ones.
        ASSERT_TRUE(waitUntil([&] { return FriendshipService::incomingPendingIds().contains(a.id); }, 20000));
        EXPECT_EQ(FriendshipService::relationshipFor(a.id), "incoming");
        ASSERT_TRUE(FriendshipService::requestedAtFor(a.id).has_value());

        // B reads the note from the server's ciphertext.
        ASSERT_TRUE(waitUntil([&] { return aStage >= 1; }, 20000));
        auto query = supabase::SupabaseClient::instance().from("messages").select("*").eq("sender_id", a.id);
        const QJsonArray rows = runTask(query.execute()).toArray();
        ASSERT_EQ(rows.size(), 1);
        const QJsonObject row = rows.first().toObject();
        EXPECT_TRUE(row["content"].isNull());
        EncryptedData data{row["encrypted_content"].toString(), row["iv"].toString(),
                           row["encryption_metadata"]["authTag"].toString()};
        EXPECT_EQ(runTask(device.encryption->decryptMessage(data, b.id, a.id, row["conversation_id"].toString())), note);

        EXPECT_EQ(runTask(device.friendships.acceptRequest(a.id)), "accepted");
        EXPECT_TRUE(FriendshipService::isFriendCached(a.id));
        EXPECT_TRUE(FriendshipService::incomingPendingIds().isEmpty());
        bStage = 2;
        ASSERT_TRUE(waitUntil([&] { return aStage >= 2; }, 20000));
    };

    auto deviceA = [&] {
        FriendshipDevice device(backend, a);
        runTask(device.friendships.ensureCacheLoaded());
        runTask(device.friendships.subscribeRealtime());
        ASSERT_TRUE(waitUntil([&] { return bStage >= 1; }, 20000));

        // Only the whole username finds B, in any letter case; "_" matches only itself.
        auto& client = supabase::SupabaseClient::instance();
        const auto found = runTask(user_search::findByExactUsername(client, b.username.toUpper()));
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(found.first()["id"].toString(), b.id);
        EXPECT_TRUE(runTask(user_search::findByExactUsername(client, b.username.left(6))).isEmpty());
        // "*" is the backend's wildcard: typed, it matches only itself, like "%" and "_".
        for (const char* wild : {"**", "*", "%", "%%", "_", "\\"}) {
            SCOPED_TRACE(wild);
            EXPECT_TRUE(runTask(user_search::findByExactUsername(client, QString::fromLatin1(wild))).isEmpty());
        }
        // B's "_" typed as "*" finds the name that has the "*", and neither B nor the lookalike.
        const auto foundStar = runTask(user_search::findByExactUsername(client, starName.toUpper()));
        ASSERT_EQ(foundStar.size(), 1);
        EXPECT_EQ(foundStar.first()["id"].toString(), starId);
        EXPECT_TRUE(runTask(user_search::findByExactUsername(client, a.username)).isEmpty()) << "never oneself";
        // The share screen's search: any part of the username; "%" and "_" typed match only
        // themselves, the rows are limited and oneself is never among them.
        const auto part = runTask(user_search::findByUsernameContaining(client, b.username.mid(1, 5).toUpper(), 20));
        ASSERT_EQ(part.size(), 1);
        EXPECT_EQ(part.first()["id"].toString(), b.id);
        // Typed around B's "_", it finds B and not the name that has "x" there; a "%" in
        // its place finds neither.
        const auto usernamesFound = [&](const QString& typed) {
            QStringList names;
            for (const QJsonObject& row : runTask(user_search::findByUsernameContaining(client, typed, 20)))
                names << row["username"].toString().toLower();
            return names;
        };
        const qsizetype underscore = b.username.indexOf('_');
        ASSERT_GE(underscore, 1);
        const QString aroundUnderscore = b.username.mid(underscore - 1, 3);
        const QStringList literal = usernamesFound(aroundUnderscore);
        EXPECT_TRUE(literal.contains(b.username.toLower())) << literal.join(' ').toStdString();
        EXPECT_FALSE(literal.contains(lookalikeName.toLower())) << "\"_\" typed is no wildcard";
        QString aroundPercent = aroundUnderscore;
        aroundPercent[1] = '%';
        const QStringList percent = usernamesFound(aroundPercent);
        EXPECT_FALSE(percent.contains(b.username.toLower()));
        EXPECT_FALSE(percent.contains(lookalikeName.toLower())) << "\"%\" typed is no wildcard";
        for (const char* wild : {"%", "%%", "*", "\\"}) {
            SCOPED_TRACE(wild);
            EXPECT_TRUE(runTask(user_search::findByUsernameContaining(client, QString::fromLatin1(wild), 20)).isEmpty());
        }
        EXPECT_LE(runTask(user_search::findByUsernameContaining(client, b.username.left(2), 1)).size(), 1);
        EXPECT_TRUE(runTask(user_search::findByUsernameContaining(client, a.username, 20)).isEmpty()) << "never oneself";

        // The note goes encrypted for B; the server is given only ciphertext.
        const EncryptedData sealed = runTask(device.encryption->encryptMessage(note, a.id, b.id, b.id));
        const QJsonObject metadata = QJsonDocument::fromJson(sealed.toJson().toJson()).object();
        IntroNote intro{sealed.encryptedContent, sealed.iv, metadata, note};
        const auto sent = runTask(device.friendships.sendRequest(b.id, intro));
        EXPECT_EQ(sent.status, "pending");
        EXPECT_EQ(FriendshipService::relationshipFor(b.id), "outgoing");
        aStage = 1;

        // B's acceptance reaches A live; both are contacts.
        ASSERT_TRUE(waitUntil([&] { return FriendshipService::isFriendCached(b.id); }, 20000));
        EXPECT_EQ(FriendshipService::relationshipFor(b.id), "friend");

        // The direct conversation the note opened is the one A's new chat resolves.
        const Chat chat = runTask(DatabaseService::instance().getOrCreateDirectChat(b.id));
        const auto mirrored = DatabaseService::instance().getMessagesForChat(chat.id, 10);
        ASSERT_EQ(mirrored.size(), 1u) << "the local copy of the note sits in the conversation";
        EXPECT_EQ(mirrored.front().content.value_or(""), note);
        EXPECT_EQ(mirrored.front().senderId, a.id);
        const auto local = ChatSession::requireDb().getAllFriendships();
        ASSERT_EQ(local.size(), 1u);
        EXPECT_EQ(local.front().status, "accepted");
        EXPECT_LT(local.front().userA, local.front().userB);
        aStage = 2;
    };

    test::runOnThreads({deviceB, deviceA});
}

}  // namespace
