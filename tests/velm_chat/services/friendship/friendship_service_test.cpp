// The friendship cache over a scripted backend: what a refresh reads and stores, whose
// cache answers, and a refresh that outlives its user.
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/fake_http_transport.h"
#include "tests/velm_chat/services/friendship/scripted_sign_in.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/friendship_snapshot.h"
#include "velm_chat/services/friendship/version_notifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using namespace velm::test;

namespace {

const QString kBen = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kCem = QStringLiteral("44444444-4444-4444-8444-444444444444");
// Sorts before kBen and kCem, which gives the check on pair order an id from the low end. Dan is
// also the one listed both as a friend and as a pending request.
const QString kDan = QStringLiteral("00000000-0000-4000-8000-000000000000");

supabase::HttpResponse json(const QJsonValue& body, int status = 200) { return jsonAnswer(body, status); }

// Runs the service against a scripted backend and the fixture's chat database. A refresh asks for
// friends and pending requests, then fills both the static cache and the database, so tests look
// at the two. Tests assign friends and pending before a refresh; serve() reads them when the
// request arrives.
class FriendshipServiceTest : public SessionUpkeepTest {
protected:
    FriendshipServiceTest() {
        run(supabase::SupabaseClient::initialize(QUrl("https://backend.test"), "anon", {transport, &secrets}));
        signInAs(kOwnerA);
    }
    ~FriendshipServiceTest() override {
        // The relationship cache is static and would carry this test's friends into the next one.
        FriendshipService::resetCacheForSignOut();
        supabase::SupabaseClient::dispose();
    }

    void signInAs(const QString& id) {
        signInScripted(*transport, id, &clock.clock);
        // Set after the scripted sign-in so that the requests that follow reach serve(). Calling
        // this for a second account leaves the static cache alone, which is what the test of
        // another user's cache relies on.
        transport->handler = [this](const supabase::HttpRequest& r) { return serve(r); };
    }
    // The scripted backend: the two list procedures and the invitations query.
    supabase::HttpResponse serve(const supabase::HttpRequest& r) {
        const QString path = r.url.path();
        if (path.endsWith("/rpc/list_friends")) return json(friends);
        if (path.endsWith("/rpc/list_pending_requests")) return json(pending);
        if (path.endsWith("/rest/v1/participants")) return json(QJsonArray{});
        // Answers with a bare JSON string where a map could stand, so a test of this path must
        // cope with an answer that has no status and no ids.
        if (path.endsWith("/rpc/send_friend_request_with_intro")) return json(QJsonValue("queued"));
        // An unlisted path gets a 404 that names it, so a call the script does not know fails
        // visibly and is not taken for an empty list.
        return json(QJsonObject{{"message", "unexpected " + path}}, 404);
    }
    int callsTo(const QString& procedure) const {
        int n = 0;
        // Each comparison adds 0 or 1. The count covers every request since the fixture began,
        // across sign-ins, so several tests compare it with an earlier count.
        for (const auto& r : transport->requests) n += r.url.path().endsWith("/rpc/" + procedure);
        return n;
    }

    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    platform::InMemorySecureStore secrets;
    QJsonArray friends;
    QJsonArray pending;
    FriendshipService service;
};

TEST_F(FriendshipServiceTest, ARefreshReadsEachRelationAndStoresOrderedRows) {
    // Ben's row has a display name of spaces and a null picture, to exercise the fallbacks. Dan
    // stands in both lists, to show which relation wins and that his pair is stored once.
    friends = {QJsonObject{{"friend_id", kBen}, {"username", "ben"}, {"display_name", "   "},
                           {"avatar_url", QJsonValue()}, {"friends_since", "2026-03-01T10:00:00Z"}},
               QJsonObject{{"friend_id", kDan}, {"username", "dan"}, {"display_name", "Dan"}}};
    pending = {QJsonObject{{"other_id", kCem}, {"direction", "sideways"}, {"requested_at", "2026-03-02T10:00:00Z"},
                           {"username", "cem"}},
               QJsonObject{{"other_id", kDan}, {"direction", "outgoing"}}};
    const int before = FriendshipService::cacheVersion().value();

    run(service.ensureCacheLoaded());
    // The load's task returns no result, so the log is searched for a failure. On failure the
    // whole log is printed, which gives the cause before the checks below fail one by one.
    EXPECT_FALSE(logs.contains("ensureCacheLoaded failed")) << logs.ring().join("\n").toStdString();

    struct Case {
        QString id;
        const char* relationship;
    };
    for (const auto& c : std::vector<Case>{{kBen, "friend"},
                                           {kCem, "incoming"},  // an unknown direction counts as incoming
                                           {kDan, "friend"},    // a friend first, whatever else is pending
                                           {kOwnerB, "stranger"}}) {
        EXPECT_EQ(FriendshipService::relationshipFor(c.id), c.relationship) << c.id.toStdString();
    }
    EXPECT_TRUE(FriendshipService::isLoaded());
    EXPECT_GT(FriendshipService::cacheVersion().value(), before);
    ASSERT_TRUE(FriendshipService::friendsSinceFor(kBen));
    // The first 19 characters of the UTC text are the date and time down to the second, so the
    // comparison does not depend on how fractions or the zone are written.
    EXPECT_EQ(FriendshipService::friendsSinceFor(kBen)->toUtc().toIso8601String().left(19), "2026-03-01T10:00:00");
    EXPECT_TRUE(FriendshipService::requestedAtFor(kCem).has_value());

    const auto ben = db().getUserById(kBen);
    ASSERT_TRUE(ben);
    EXPECT_EQ(ben->displayName, "ben") << "a blank display name falls back to the username";
    EXPECT_TRUE(ben->isContact);
    for (const Friendship& row : db().getAllFriendships()) {
        // Each pair is stored with the smaller id first, so the same two people cannot end up in
        // two rows with their ids swapped.
        EXPECT_LT(row.userA, row.userB);
        if (row.status == "accepted") {
            // The friends list does not say who asked, so an accepted row names the smaller id as
            // the requester. That value is a convention and does not tell who sent the request.
            EXPECT_EQ(row.requestedBy, row.userA);
        }
    }
    // Two friends and two pending requests make four entries. Dan's two fall into one row, which
    // leaves three.
    EXPECT_EQ(db().getAllFriendships().size(), 3u) << "one row per pair";

    // Loaded for this user: an unforced call asks nothing more.
    const int asked = callsTo("list_friends");
    run(service.ensureCacheLoaded());
    EXPECT_EQ(callsTo("list_friends"), asked);
}

// A requester known here keeps the name and picture stored for it: the server lists a
// pending request by username alone. An unknown requester gets a row under that username.
TEST_F(FriendshipServiceTest, APendingRequestKeepsTheRequestersStoredNameAndPicture) {
    auto known = ChatDbFixture::user(1, "cem");
    known.id = kCem;
    known.displayName = QStringLiteral("Cem Kaya");
    known.profilePictureUrl = QStringLiteral("https://backend.test/storage/v1/object/public/avatars/cem.jpg");
    db().upsertUser(known);
    pending = {QJsonObject{{"other_id", kCem}, {"direction", "incoming"}, {"username", "cem"}},
               QJsonObject{{"other_id", kBen}, {"direction", "incoming"}, {"username", "ben"}}};
    // The second refresh runs over the rows the first one wrote, so the stored name must survive
    // repeated refreshes. Both are forced, because an unforced second call would ask nothing.
    for (int refresh = 0; refresh < 2; ++refresh) run(service.ensureCacheLoaded(true));
    const auto cem = db().getUserById(kCem);
    ASSERT_TRUE(cem);
    EXPECT_EQ(cem->displayName, "Cem Kaya");
    EXPECT_EQ(cem->profilePictureUrl, known.profilePictureUrl.value());
    const auto ben = db().getUserById(kBen);
    ASSERT_TRUE(ben);
    EXPECT_EQ(ben->username, "ben");
}

TEST_F(FriendshipServiceTest, HydratingLoadsFromDiskAndStillAsksTheServer) {
    // The last argument is the requester. It is the signed-in owner here, so the pending row reads
    // as outgoing.
    db().replaceFriendships({FriendshipsCompanion::insert(kOwnerA, kBen, "pending", kOwnerA)});
    run(service.hydrateFromLocal());
    EXPECT_TRUE(FriendshipService::isLoaded());
    EXPECT_EQ(FriendshipService::relationshipFor(kBen), "outgoing");
    EXPECT_EQ(callsTo("list_friends"), 0);

    // The cache already reports itself loaded, yet this unforced call still goes to the server.
    // Data from disk counts as loaded for answering but not for skipping the first refresh.
    run(service.ensureCacheLoaded());
    EXPECT_EQ(callsTo("list_friends"), 1);
    EXPECT_EQ(FriendshipService::relationshipFor(kBen), "stranger") << "the server's answer replaces the disk's";
}

TEST_F(FriendshipServiceTest, ACacheOfAnotherUserAnswersAsEmpty) {
    friends = {QJsonObject{{"friend_id", kBen}, {"username", "ben"}}};
    run(service.ensureCacheLoaded());
    ASSERT_TRUE(FriendshipService::isFriendCached(kBen));

    // No reset happens in between, so A's entries are still in the static cache. The answers must
    // turn empty because the signed-in user no longer matches the cache's owner.
    signInAs(kOwnerB);
    EXPECT_FALSE(FriendshipService::isFriendCached(kBen));
    EXPECT_EQ(FriendshipService::relationshipFor(kBen), "stranger");
    EXPECT_TRUE(FriendshipService::acceptedFriendIds().isEmpty());
    EXPECT_FALSE(FriendshipService::isLoaded());
}

TEST_F(FriendshipServiceTest, ARefreshThatOutlivesItsUserWritesNothing) {
    friends = {QJsonObject{{"friend_id", kBen}, {"username", "ben"}}};
    transport->handler = {};  // hold every request
    PendingTask<void> refresh(service.ensureCacheLoaded(true));
    // Both lists are asked at once.
    ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 2; }));

    // Sign-out, and the next account's database goes in while the answer is on its way.
    FriendshipService::resetCacheForSignOut();
    signOut();
    // B's database must be in place before the answers are completed. From here db() is B's, so a
    // late write of A's friend would show up in the checks below.
    run(ChatSession::install(AccountId(kOwnerB), SessionOwner::host));
    transport->held[0]->complete(json(friends));
    transport->held[1]->complete(json(QJsonArray{}));
    ASSERT_TRUE(refresh.wait());

    EXPECT_TRUE(db().getAllFriendships().empty());
    EXPECT_FALSE(db().getUserById(kBen).has_value());
    EXPECT_FALSE(FriendshipService::isFriendCached(kBen));
    EXPECT_FALSE(FriendshipService::isLoaded());
}

TEST_F(FriendshipServiceTest, ARequestAnsweredWithoutAMapIsPendingAndStoresNoNote) {
    // The scripted answer is the string "queued", so the status falls back to pending, and with no
    // conversation or message id there is nothing to store the note under.
    const auto result = run(service.sendRequest(kBen, IntroNote{"c2VhbGVk", "aXY=", {}, "Hallo"}));
    EXPECT_EQ(result.status, "pending");
    EXPECT_TRUE(db().getAllChats().empty());
    EXPECT_EQ(callsTo("list_friends"), 1) << "every request ends with a forced refresh";

    const QString longNote(101, QChar('x'));
    // The limit is 100 characters: 101 are cut to 100 with three dots added, while exactly 100
    // stay as they are.
    EXPECT_EQ(FriendshipService::introPreview(longNote), QString(100, QChar('x')) + "...");
    EXPECT_EQ(FriendshipService::introPreview(QString(100, QChar('x'))), QString(100, QChar('x')));
}

// A request whose answer comes after its account signed out and another signed in stores
// its note nowhere: the next account's database gets no copy as its own sent message, and
// no refresh runs for it.
TEST_F(FriendshipServiceTest, ARequestAnsweredAfterAnAccountSwitchStoresItsNoteNowhere) {
    const QString conversation = QStringLiteral("c0000000-0000-4000-8000-000000000001");
    const QString message = QStringLiteral("m0000000-0000-4000-8000-000000000001");
    // Holds the next request, counted after those sign-in already made. The path check below
    // confirms that it was the friend request that got held.
    transport->holdAt = transport->requests.size() + 1;
    PendingTask<SendRequestResult> sending(service.sendRequest(kBen, IntroNote{"c2VhbGVk", "aXY=", {}, "Hallo"}));
    ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 1; }));
    ASSERT_TRUE(transport->requests.back().url.path().endsWith("/rpc/send_friend_request_with_intro"));

    FriendshipService::resetCacheForSignOut();
    signOut();
    run(ChatSession::install(AccountId(kOwnerB), SessionOwner::host));
    signInAs(kOwnerB);
    // Taken after B's sign-in and before A's answer is released, so any refresh started by the
    // late answer would raise the count.
    const int refreshes = callsTo("list_friends");
    transport->holdAt.reset();
    // This answer is complete, with a status and both ids, unlike the one in the test above. Only
    // the change of account can keep the note from being stored.
    transport->held[0]->complete(
        json(QJsonObject{{"status", "pending"}, {"conversation_id", conversation}, {"message_id", message}}));
    ASSERT_TRUE(sending.wait());

    EXPECT_FALSE(db().getMessageById(message).has_value()) << "A's note stored as B's sent message";
    EXPECT_FALSE(db().getChatById(conversation).has_value());
    EXPECT_EQ(callsTo("list_friends"), refreshes) << "no refresh for the next account";
}

TEST(FriendshipRows, ARowWithoutItsKeyIsRefused) {
    const auto now = core::DateTime::nowUtc();
    // The first call has a friend without friend_id, the second a pending row that has other_id
    // but neither direction nor username. Either one makes the whole conversion throw, so no
    // partial set of rows comes back.
    EXPECT_THROW(friendship_rows::fromServer(kOwnerA, {QJsonObject{{"username", "ben"}}}, {}, now), FriendshipRowError);
    EXPECT_THROW(friendship_rows::fromServer(kOwnerA, {}, {QJsonObject{{"other_id", kBen}}}, now), FriendshipRowError);
}

}  // namespace
