// Where a tap on a notification leads: a message opens its conversation (a page on the
// narrow layout, the split view's selection on the desktop one), a tap on the open chat
// only refreshes it, and a social event opens the contacts screen. A notification that
// started the program opens once the signed-in home shows.
#include "platform/preferences.h"
#include "supabase/auth_client.h"
#include "tests/support/jwt_fixture.h"
#include "tests/support/recording_notifications.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/shell/notification_routing.h"

#include <gtest/gtest.h>

namespace velm::test {
namespace {

// Runs a real Navigator and NotificationRouting against recording host callbacks. The callbacks
// read hasNavigator, desktop and homeShown each time they are called, so a test changes the
// situation between two taps by assigning a member. What the routing does lands in selections,
// refreshed, raised and chatListReads, or in the navigator's routes.
class NotificationRoutingTest : public DeliveryTest {
protected:
    NotificationRoutingTest() {
        // Unless a test replaces this handler, each request is answered with an empty JSON list,
        // so a lookup on the server finds nothing.
        transport->handler = [](const supabase::HttpRequest&) {
            return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"};
        };
        // The expiry is one hour after core::clock(), in seconds, because the tests move that
        // clock and not the system's.
        const QString token = makeJwt({{"sub", kOwnerA}, {"exp", double(core::clock().nowMs() / 1000 + 3600)}});
        run(supabase::SupabaseClient::instance().auth().setSession(token, "refresh"));
        // This page is the base the tests count from: one route means that nothing opened, two
        // mean one page above home.
        navigator.push(QStringLiteral("home"));
        app::NotificationRoutingHost host;
        host.navigator = [this]() -> app::Navigator* { return hasNavigator ? &navigator : nullptr; };
        host.desktopLayout = [this] { return desktop; };
        host.selectInSplitView = [this](const QVariantMap& s) { selections << s; };
        host.raiseWindow = [this] { ++raised; };
        host.refreshOpenChat = [this](QString id) { return refresh(this, std::move(id)); };
        host.invalidateChatList = [this] { ++chatListReads; };
        host.homeShown = [this] { return homeShown; };
        routing = std::make_unique<app::NotificationRouting>(std::move(host));
        routing->install();
        chat::NotificationService::instance().initNotifications();
    }
    // The routing goes first, while the members its callbacks capture through this still exist;
    // then the shared service instance is dropped, so that the next test starts with its own.
    ~NotificationRoutingTest() override {
        routing.reset();
        chat::NotificationService::drop();
    }
    // A static coroutine with both arguments as parameters: they are kept in the coroutine's
    // frame, whereas captures of a coroutine lambda would die with the lambda object.
    static QCoro::Task<> refresh(NotificationRoutingTest* self, QString id) {
        self->refreshed << id;
        co_return;
    }
    // A click on the notification of a message of the sender, then the settle time.
    void click(const QString& conversation, const QString& name) {
        // The sender is kOwnerB in each click; only the conversation and the name vary. The tap
        // acts after kSettleMs, so without the advance the checks would look too early.
        facility.tap(chat::notification_payload::messagePayload(conversation, kOwnerB, name), 1);
        clock.clock.advance(app::NotificationRouting::kSettleMs);
        clock.clock.flush();
    }
    // Arguments of the uppermost page. After a tap that opened nothing these belong to the page
    // that was already there, so check the route's name or the number of routes as well.
    QVariantMap top() const { return navigator.routes().back().arguments; }

    // Stands in for the system's notifications: tap() plays a user's tap, while launch and failing
    // set what it answers about the start of the program.
    RecordingNotifications facility;
    app::Navigator navigator;
    bool hasNavigator = true;
    bool desktop = false;
    QList<QVariantMap> selections;
    QStringList refreshed;
    int raised = 0;
    int chatListReads = 0;
    bool homeShown = true;
    // Held by pointer so that a test can close the routing in the middle of its work with reset().
    std::unique_ptr<app::NotificationRouting> routing;
};

TEST_F(NotificationRoutingTest, AMessageOpensItsConversationOverTheHomeScreen) {
    // Both conversations are stored on the device first, the direct one with kOwnerB as its peer,
    // since the group's title comes from its row.
    db().insertOnConflictUpdate(ChatDbFixture::direct(kChat1, kOwnerB));
    auto group = chat::ChatsCompanion::insert(kChat2, "group", "[]", "{}", "[]", "{}");
    // The blanks around the name check that the title is trimmed: " Klasse 4b " is shown as
    // "Klasse 4b", and it takes precedence over the sender's name "Bea".
    group.name = QStringLiteral(" Klasse 4b ");
    db().insertOnConflictUpdate(group);
    // Puts a page between home and the chat, so that two routes after the tap prove this one was
    // closed; left open it would make three.
    navigator.push(QStringLiteral("SettingsScreen"));

    // The name contains the character that also separates the payload's fields, so the reader has
    // to take everything after the second separator as the name.
    click(kChat1, "Bea | Co");
    EXPECT_EQ(raised, 1);
    ASSERT_EQ(navigator.routes().size(), 2u) << "the pages above home closed";
    EXPECT_EQ(navigator.currentName(), "chat");
    EXPECT_EQ(top().value("chatId").toString(), kChat1);
    EXPECT_EQ(top().value("peerUserId").toString(), kOwnerB);
    EXPECT_EQ(top().value("displayName").toString(), "Bea | Co") << "the whole name, separator and all";
    EXPECT_FALSE(top().value("isGroup").toBool());
    EXPECT_EQ(chatListReads, 1) << "the list reads the conversation's row, new or not";

    // The second tap comes while the first chat's page is open. It replaces that page, so the
    // count stays at two.
    click(kChat2, "Bea");
    ASSERT_EQ(navigator.routes().size(), 2u);
    EXPECT_EQ(top().value("displayName").toString(), "Klasse 4b");
    EXPECT_EQ(top().value("groupId").toString(), kChat2);
    EXPECT_TRUE(top().value("isGroup").toBool());
    // A group has no single peer, so the key is absent and not merely empty.
    EXPECT_FALSE(top().contains("peerUserId"));
}

// The routing closed while the tap's chat is looked up on the server: what answers later
// reaches nothing of it.
TEST_F(NotificationRoutingTest, ARoutingClosedWhileItsChatIsLookedUpTouchesNothingOfIt) {
    // The server knows the conversation only as the direct one of the two.
    transport->handler = [](const supabase::HttpRequest& r) {
        // The reply is a JSON string, hence the added quotes around the id. Other requests get an
        // empty list, which leaves this call as the one source of the conversation.
        const QByteArray body = r.url.path().endsWith("/rpc/get_or_create_direct_conversation") ? "\"" + kChat2.toUtf8() + "\""
                                                                                              : QByteArray("[]");
        return supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, body};
    };
    // Holds the next request: the count so far covers what the fixture already sent, and one more
    // names the first request of the lookup.
    transport->holdAt = transport->requests.size() + 1;
    facility.tap(chat::notification_payload::messagePayload(kChat2, kOwnerB, "Bea"), 1);
    clock.clock.advance(app::NotificationRouting::kSettleMs);
    clock.clock.flush();
    ASSERT_FALSE(transport->held.empty()) << "the chat not on this device is looked up";
    // Closes the routing while its request is still unanswered, the moment this test is about.
    routing.reset();
    // Holding ends before the answer is given, so that the lookup's further requests are served by
    // the handler and it can run to its end.
    transport->holdAt.reset();
    // The list is swapped out before the loop, because completing a request may send another one
    // and so change transport->held during the iteration.
    for (auto held = std::exchange(transport->held, {}); const auto& one : held)
        one->complete(supabase::HttpResponse{200, {{"Content-Type", "application/json"}}, "[]"});
    // Polls for the stored row for at most 100 rounds, each 10 ms on the fake clock plus a turn of
    // the event loop, and stops as soon as the row is there.
    for (int i = 0; i < 100 && !db().getChatById(kChat2); ++i) {
        clock.clock.advance(10);
        waitForEvents(1);
    }
    ASSERT_TRUE(db().getChatById(kChat2)) << "the lookup went on to its end";
    // Gives a late callback time to arrive after the row was stored; without it the zero below
    // could pass merely by looking too soon.
    waitForEvents(5);
    EXPECT_EQ(chatListReads, 0) << "a closed routing reads no list";
    EXPECT_EQ(navigator.routes().size(), 1u);
}

TEST_F(NotificationRoutingTest, OnTheDesktopTheSplitViewShowsItAndTheOpenChatIsOnlyRefreshed) {
    desktop = true;
    click(kChat1, "Bea");
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0].value("chatId").toString(), kChat1);
    // The split view takes its own keys, contactId and contactName, where the chat page takes
    // peerUserId and displayName.
    EXPECT_EQ(selections[0].value("contactId").toString(), kOwnerB);
    EXPECT_EQ(selections[0].value("contactName").toString(), "Bea");
    EXPECT_EQ(navigator.routes().size(), 1u);

    // Marking the chat as active is the only difference from the first click, so the unchanged
    // selection and the refresh both follow from it.
    chat::ActiveChatManager::instance().pushActive(kChat1);
    click(kChat1, "Bea");
    EXPECT_EQ(selections.size(), 1) << "no navigation";
    EXPECT_EQ(refreshed, QStringList{kChat1});
    // The manager is shared by the whole process, so the entry is taken back before the next test.
    chat::ActiveChatManager::instance().popActive(kChat1);
    clock.clock.flush();
}

TEST_F(NotificationRoutingTest, ASocialEventOpensTheContactsAndNothingOpensWithoutTheRootView) {
    // The payload's fields are the social prefix, the kind of event, the chat and the user; the
    // last one is the contact the screen highlights.
    facility.tap(QStringLiteral("social:group_invite:") + kChat1 + ":" + kOwnerB, 2);
    clock.clock.advance(app::NotificationRouting::kSettleMs);
    EXPECT_EQ(navigator.currentName(), "friends");
    EXPECT_EQ(top().value("highlightUserId").toString(), kOwnerB);

    // From here the host returns a null navigator. The log line shows that the tap did reach the
    // routing, so the unchanged page means it was dropped there.
    hasNavigator = false;
    click(kChat1, "Bea");
    EXPECT_EQ(navigator.currentName(), "friends") << "the tap is dropped";
    EXPECT_TRUE(logs.contains("📱 Handling notification tap: conversation=" + kChat1));
}

// The start: the notification that launched the program opens its chat (or the contacts)
// once the signed-in home shows; without one, a tap stored before the program ran opens.
TEST_F(NotificationRoutingTest, TheNotificationThatStartedTheProgramOpensOnceTheHomeShows) {
    using platform::NotificationLaunchDetails;
    const QString message = chat::notification_payload::messagePayload(kChat1, kOwnerB, "Bea");
    // One start of the program. An absent launch means the facility answered without details,
    // which differs from failing and from details saying that no notification started the program.
    struct Case {
        const char* name;
        std::optional<NotificationLaunchDetails> launch;
        bool failing;             // the facility cannot tell
        bool storedTap;           // a tap stored before the program ran
        bool homeAtFirst;
        QString route;            // where it leads; empty: nowhere
        QString displayName;
        QString launchLine;  // empty: none that the log keeps
    };
    // With only two fields in the payload the title falls back to "Chat". The last case shows that
    // a failed check of the launch still lets the stored tap open.
    const Case cases[] = {
        {"a message, before sign-in ended", NotificationLaunchDetails{true, message, 5}, false, false, false, "chat", "Bea",
         "🚀 NAVIGATING TO CHAT: " + kChat1 + " from Bea"},
        {"a message, signed in", NotificationLaunchDetails{true, message, 5}, false, false, true, "chat", "Bea",
         "🎯 APP LAUNCHED BY NOTIFICATION! Payload: " + message + ", notifId: 5"},
        {"no sender's name", NotificationLaunchDetails{true, kChat1 + "|" + kOwnerB, 5}, false, false, true, "chat", "Chat",
         "🚀 NAVIGATING TO CHAT: " + kChat1 + " from Chat"},
        {"a group invitation", NotificationLaunchDetails{true, "social:group_invite:" + kChat2 + ":" + kOwnerB, 6}, false,
         false, false, "friends", "", "🚀 NAVIGATING TO FRIENDS SCREEN (cold-start tap)"},
        {"no payload", NotificationLaunchDetails{true, std::nullopt, 7}, false, false, true, "", "",
         "🎯 APP LAUNCHED BY NOTIFICATION! Payload: null, notifId: 7"},
        {"a plain start with a stored tap", NotificationLaunchDetails{false, std::nullopt, std::nullopt}, false, true, true,
         "chat", "Stored Bea", ""},
        {"nothing known of the start", std::nullopt, false, false, true, "", "", ""},
        {"a facility that cannot tell", std::nullopt, true, true, true, "chat", "Stored Bea",
         "❌ NOTIFICATION: Failed to check launch details: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The predicate is never true, so the navigator pops down to its first page and keeps that
        // one. The cases share one navigator and one routing, so each has to begin from home
        // alone.
        navigator.popUntil([](const auto&) { return false; });
        logs.reset();
        facility.launch = c.launch;
        facility.failing = c.failing;
        homeShown = c.homeAtFirst;
        platform::Preferences& stored = platform::Preferences::instance();
        if (c.storedTap) {
            stored.setBool("has_pending_navigation", true);
            stored.setString("pending_conversation_id", kChat1);
            stored.setString("pending_sender_id", kOwnerB);
            stored.setString("pending_sender_name", "Stored Bea");
        }
        core::start(routing->initNotificationHandling(), QStringLiteral("test launch"));
        // Both delays have run out even where home is hidden, so a page that did not open was held
        // back by home and not by time.
        clock.clock.advance(app::NotificationRouting::kLaunchTapDelayMs + app::NotificationRouting::kSettleMs);
        clock.clock.flush();
        if (!c.homeAtFirst) {
            EXPECT_EQ(navigator.routes().size(), 1u) << "nothing opens before the home shows";
            EXPECT_TRUE(routing->hasKeptLaunchTap());
            // The host's answer changes before the routing is told, so both agree that home is
            // showing when the kept tap is opened.
            homeShown = true;
            routing->homeAvailable();
            clock.clock.advance(app::NotificationRouting::kSettleMs);
            clock.clock.flush();
        }
        EXPECT_FALSE(routing->hasKeptLaunchTap());
        if (!c.launchLine.isEmpty()) {
            EXPECT_TRUE(logs.contains(c.launchLine)) << logs.texts().join('\n').toStdString();
        }
        // A launch without a payload counts too: it is logged as a launch although it leads
        // nowhere.
        const bool launched = !c.failing && c.launch && c.launch->didNotificationLaunchApp;
        EXPECT_EQ(logs.contains("🎯 APP LAUNCHED BY NOTIFICATION!"), launched);
        if (c.route.isEmpty()) {
            EXPECT_EQ(navigator.routes().size(), 1u);
            continue;
        }
        ASSERT_EQ(navigator.currentName(), c.route);
        if (c.route == "chat") {
            EXPECT_EQ(top().value("chatId").toString(), kChat1);
            EXPECT_EQ(top().value("displayName").toString(), c.displayName);
        } else {
            EXPECT_EQ(top().value("highlightUserId").toString(), kOwnerB);
        }
        // The preferences outlive the case, so a flag left set here would open the stored chat
        // again in a later one.
        EXPECT_FALSE(stored.getBool("has_pending_navigation").value_or(false)) << "a stored tap opens once";
    }
}

}  // namespace
}  // namespace velm::test
