// Message and social notifications over a recording facility and in-memory preferences:
// the ids, payloads and texts, the bookkeeping lists and their bounds, clearing, the
// reaction scroll targets, and the routing of taps with and without a handler.
#include "platform/preferences.h"
#include "tests/support/event_wait.h"
#include "tests/support/recording_notifications.h"
#include "tests/velm_chat/services/session_upkeep_fixture.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_chat/services/friendship/notification_service.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::chat;
using namespace velm::test;

namespace {

namespace payload = notification_payload;

// Reads a stored list from its text form. A missing key and an empty list both come back empty, so
// a test that must know whether the key is gone asks the preferences directly.
QStringList list(const QString& key) {
    const auto text = platform::Preferences::instance().getString(key);
    return text ? preference_json::textList(QJsonValue(*text)) : QStringList();
}

// One routed message tap as the handler received it. scroll stays empty when the tap names no
// message to scroll to.
struct Tap {
    QString conversation, sender, name;
    std::optional<QString> scroll;
};

// Drives the notification service against a facility that records what is shown and cancelled and
// can be told to fail. A message that gets through adds two entries, first itself and then its
// conversation's summary, so shown[0] after a clear is the message and shown.back() the summary.
class NotificationServiceTest : public SessionUpkeepTest {
protected:
    ~NotificationServiceTest() override {
        // The handlers are static and may hold a lambda that captures this fixture, so they are
        // cleared before it goes. drop() runs in the destructor body too, while the recording
        // facility still exists.
        NotificationService::messageTapHandler() = {};
        NotificationService::socialTapHandler() = {};
        NotificationService::drop();
    }
    NotificationService& service() { return NotificationService::instance(); }
    // The sender is fixed as Bea, so titles and bodies vary by conversation and kind alone. The
    // result is the notification's id, or empty when nothing was shown.
    std::optional<int> notify(const QString& body, const QString& messageId, MessageNotificationKind kind = {},
                              const QString& conversation = kChat1) {
        return service().showGroupedNotification(conversation, body, messageId, kOwnerB, "Bea", kind);
    }
    void installTapHandler() {
        NotificationService::messageTapHandler() = [this](QString c, QString s, QString n, std::optional<QString> m) {
            taps.push_back({c, s, n, m});
        };
    }

    RecordingNotifications facility;
    std::vector<Tap> taps;
};

TEST(NotificationPayload, IdsFitThirtyBitsAndAPayloadKeepsANameWithItsSeparator) {
    // Exact numbers pin the hash. Clearing a conversation recomputes its summary id from the text,
    // so a changed hash could no longer cancel a summary shown earlier.
    EXPECT_EQ(payload::timeHash(1740823200000), 460648066);
    EXPECT_EQ(payload::textHash(kChat1), 12468952);
    EXPECT_EQ(payload::textHash(""), 1) << "a hash of 0 becomes 1";
    // The text is three code units: one for the first letter and a surrogate pair for the emoji.
    EXPECT_EQ(payload::textHash(QStringLiteral("ä😀")), 461157375) << "over UTF-16 code units";

    struct Case {
        const char* name;
        QString payload;
        std::optional<QString> conversation, sender, senderName, scroll;
    };
    // The name must be encoded. Left plain, c1|u1|Ann | Co 100% would split into four parts, and
    // the tail of the name would be read as the message to scroll to. The percent sign checks that
    // the name survives its own encoding.
    const QString encoded = payload::messagePayload("c1", "u1", "Ann | Co 100%");
    const std::vector<Case> cases{
        {"a name holding the separator", encoded, "c1", "u1", "Ann | Co 100%", std::nullopt},
        {"two parts", "c1|u1", "c1", "u1", std::nullopt, std::nullopt},
        {"a message to scroll to", "c1|u1|Ann|m9", "c1", "u1", "Ann", "m9"},
        {"an empty fourth part", "c1|u1|Ann|", "c1", "u1", "Ann", std::nullopt},
        {"one part", "c1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tap = payload::parseMessagePayload(c.payload);
        // An expected conversation also stands for expected success: the one-part case has none,
        // so parsing must fail there and the remaining checks are skipped.
        ASSERT_EQ(tap.has_value(), c.conversation.has_value());
        if (!tap) continue;
        EXPECT_EQ(tap->conversationId, *c.conversation);
        EXPECT_EQ(tap->senderId, *c.sender);
        EXPECT_EQ(tap->senderName, c.senderName);
        EXPECT_EQ(tap->scrollToMessageId, c.scroll);
    }

    bool shortInvite = false;
    // An invitation needs both a conversation and an actor. With one of them the payload is
    // refused, and the flag tells this case apart from text that is no social payload.
    EXPECT_FALSE(payload::parseSocialPayload("social:group_invite:c1", &shortInvite));
    EXPECT_TRUE(shortInvite);
    const auto request = payload::parseSocialPayload("social:friend_request:u1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, "friend_request");
    EXPECT_EQ(request->actorId, "u1");
    const auto invite = payload::parseSocialPayload("social:group_invite:c1:u2");
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->conversationId, "c1");
    EXPECT_EQ(invite->actorId, "u2");
    EXPECT_FALSE(payload::parseSocialPayload("other:friend_request:u1"));
}

TEST_F(NotificationServiceTest, EachMessageIsNotifiedOnceAndTheSummaryGrowsWithTheConversation) {
    const auto first = notify("hello", "m-1");
    ASSERT_TRUE(first);
    // The id comes from the test clock, which has not moved since the call, so it can be computed
    // again here.
    EXPECT_EQ(*first, payload::timeHash(core::clock().nowMs()));
    ASSERT_EQ(facility.shown.size(), 2);
    EXPECT_EQ(facility.shown[0].title, "Bea") << "a direct chat or a missing one is titled by the sender";
    EXPECT_EQ(facility.shown[0].body, "hello");
    EXPECT_EQ(facility.shown[0].payload, kChat1 + "|" + kOwnerB + "|Bea");
    // The summary's id depends on the conversation alone, so each new summary carries the same id
    // as the one before.
    EXPECT_EQ(facility.shown[1].id, payload::textHash(kChat1));
    EXPECT_TRUE(facility.shown[1].isGroupSummary);
    EXPECT_EQ(facility.shown[1].title, "Bea") << "one line: the plain title";
    EXPECT_EQ(facility.shown[1].body, "hello");

    EXPECT_FALSE(notify("hello", "m-1")) << "the other process showed it already";
    EXPECT_TRUE(notify("fallback", "1740823200000"));
    EXPECT_TRUE(notify("fallback", "1740823200000")) << "a decimal id is never de-duplicated";
    const auto summary = facility.shown.back();
    // Three messages count so far: m-1 once, since its repeat was refused, and the decimal id
    // twice.
    EXPECT_EQ(summary.title, "Bea (3 messages)");
    EXPECT_EQ(summary.body, "Latest: fallback");
    EXPECT_TRUE(summary.summaryText.isEmpty());
    for (int i = 4; i <= 6; ++i) notify(QString("line %1").arg(i), QString("m-%1").arg(i));
    const auto six = facility.shown.back();
    EXPECT_EQ(six.summaryText, "6 messages");
    // The five newest lines, newest first. Six messages were shown, so the oldest, hello, no
    // longer has a line, though the count in the summary text still includes it.
    EXPECT_EQ(six.inboxLines, (QStringList{"Bea: line 6", "Bea: line 5", "Bea: line 4", "Bea: fallback", "Bea: fallback"}));
    EXPECT_EQ(list("notification_ids_" + kChat1).size(), 6);

    // The 201st distinct id pushes out the oldest.
    for (int i = 7; i <= 203; ++i) notify("x", QString("m-%1").arg(i));
    const QStringList shown = list("notif_shown_message_ids");
    EXPECT_EQ(shown.size(), 200);
    EXPECT_EQ(shown.first(), "m-4") << "m-1 and the two undeduplicated ids are not in it";
}

TEST_F(NotificationServiceTest, AGroupIsTitledByItsNameAndItsBodyNamesTheSender) {
    auto group = ChatsCompanion::insert(kChat1, "group", "[]", "{}", "[]", "{}");
    group.name = QStringLiteral("  Klasse 4b ");
    db().insertOnConflictUpdate(group);
    auto blank = ChatsCompanion::insert(kChat2, "group", "[]", "{}", "[]", "{}");
    blank.name = QStringLiteral("  ");
    db().insertOnConflictUpdate(blank);

    struct Case {
        const char* name;
        QString conversation;
        MessageNotificationKind kind;
        QString title, body;
    };
    const std::vector<Case> cases{
        {"a text", kChat1, {}, "Klasse 4b", "Bea: hi"},
        {"an announcement", kChat1, {true, false, false}, "Klasse 4b", "📣 Announcement · Bea: hi"},
        {"a mention", kChat1, {false, true, false}, "Klasse 4b", "↪ Mentioned you · Bea: hi"},
        {"a system message", kChat1, {true, true, true}, "Klasse 4b", "hi"},
        {"a blank name", kChat2, {}, "Group chat", "Bea: hi"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        facility.shown.clear();
        // The counter gives each case its own message id. With a repeated id the later cases would
        // be refused as already shown.
        ASSERT_TRUE(notify("hi", QString("g-%1").arg(++n), c.kind, c.conversation));
        EXPECT_EQ(facility.shown[0].title, c.title);
        EXPECT_EQ(facility.shown[0].body, c.body);
    }
    // The system message is the last case sent to kChat1, since the blank name case goes to
    // kChat2, so its line is the last one stored.
    EXPECT_EQ(list("notification_messages_" + kChat1).last(), "hi") << "a system line has no sender";
}

TEST_F(NotificationServiceTest, AFailedShowKeepsItsBookkeepingAndClearingEndsIt) {
    facility.failing = true;
    EXPECT_FALSE(notify("hello", "m-1"));
    // The id is recorded even though the show failed, so the same message counts as already shown
    // from then on. Social notifications do the opposite and keep no key after a failure.
    EXPECT_EQ(list("notif_shown_message_ids"), QStringList{"m-1"});
    EXPECT_EQ(list("notification_messages_" + kChat1), QStringList{"Bea: hello"});
    EXPECT_TRUE(logs.contains("Failed to create local notification: "));
    facility.failing = false;
    ASSERT_TRUE(notify("again", "m-2"));

    EXPECT_TRUE(service().clearNotificationsForConversation(kChat1));
    // The failed m-1 left its id behind as well, so the three cancels are m-1, m-2 and the
    // summary.
    EXPECT_EQ(facility.cancelled.size(), 3) << "each stored id and the summary";
    EXPECT_EQ(facility.cancelled.back().first, payload::textHash(kChat1));
    for (const QString key : {"notification_ids_", "notification_messages_", "notification_summary_"}) {
        EXPECT_FALSE(platform::Preferences::instance().getString(key + kChat1)) << key.toStdString();
    }
    notify("fresh", "m-3");
    // Had the stored lines survived the clearing, this would be the third and the title would
    // carry a message count.
    EXPECT_EQ(facility.shown.back().title, "Bea") << "a new summary starts at one line";
    EXPECT_TRUE(service().clearNotificationsForConversation(kChat2)) << "nothing stored";
}

TEST_F(NotificationServiceTest, OpeningAConversationClearsItsNotifications) {
    service().initNotifications();
    notify("hello", "m-1");
    ActiveChatManager::instance().pushActive(kChat1);
    // The clearing is queued on the clock when the conversation becomes active, so it has not
    // happened until the clock is flushed.
    clock.clock.flush();
    EXPECT_TRUE(list("notification_ids_" + kChat1).isEmpty());
    // The active chat manager is a shared instance, so the conversation is taken off again before
    // the test ends.
    ActiveChatManager::instance().popActive(kChat1);
    clock.clock.flush();
}

TEST_F(NotificationServiceTest, AReactionTargetLastsHalfAnHourAndFiftyAreKept) {
    reaction_scroll_target::set(7, "m-parent");
    // An empty message id stores no target, so consuming 8 finds nothing. Target 7 can be consumed
    // once, after which it is gone.
    reaction_scroll_target::set(8, "");
    EXPECT_EQ(reaction_scroll_target::consume(8), std::nullopt);
    EXPECT_EQ(reaction_scroll_target::consume(std::nullopt), std::nullopt);
    EXPECT_EQ(reaction_scroll_target::consume(7), "m-parent");
    EXPECT_EQ(reaction_scroll_target::consume(7), std::nullopt) << "consumed";

    // Reads the raw map to see what consuming alone cannot show. It dereferences the preference,
    // so it may be called only after a target has been stored.
    const auto stored = [] {
        return QJsonDocument::fromJson(platform::Preferences::instance().getString("reaction_scroll_targets_v2")->toUtf8())
            .object();
    };
    reaction_scroll_target::set(9, "m-old");
    // Half an hour is 1,800,000 ms, and this goes one millisecond past it.
    clock.clock.advance(30 * 60 * 1000 + 1);
    EXPECT_EQ(reaction_scroll_target::consume(9), std::nullopt);
    EXPECT_FALSE(stored().contains("9")) << "an expired entry is removed all the same";

    for (int i = 0; i < 51; ++i) {
        // Each target gets its own time, which makes the oldest unambiguous. The 51 keys run from
        // 100 to 150, and 100 is the one dropped.
        clock.clock.advance(1);
        reaction_scroll_target::set(100 + i, QString("m-%1").arg(i));
    }
    EXPECT_EQ(stored().size(), 50);
    EXPECT_FALSE(stored().contains("100")) << "the oldest goes";
}

TEST_F(NotificationServiceTest, SocialEventsAreShownOncePerKeyWithTheirTexts) {
    struct Case {
        const char* name;
        QJsonObject data;
        QString title, body, payload;
    };
    const std::vector<Case> cases{
        {"a friend request", {{"messageEvent", "friend_request"}, {"actorId", "u1"}, {"actorName", "Ann"},
                              {"createdAt", "2026-01-01T10:00:00Z"}},
         "Ann", "sent you a friend request", "social:friend_request:u1"},
        {"an accepted request", {{"messageEvent", "friend_accepted"}, {"actorId", "u1"}, {"createdAt", "t"}},
         "Someone", "accepted your friend request", "social:friend_accepted:u1"},
        {"an invitation", {{"messageEvent", "group_invite"}, {"actorId", "u2"}, {"actorName", "Bo"},
                           {"groupName", " Chor "}, {"conversationId", "c9"}, {"createdAt", "t"}},
         "Bo", "invited you to \"Chor\"", "social:group_invite:c9:u2"},
        {"an invitation without a name", {{"messageEvent", "group_invite"}, {"actorId", "u3"},
                                          {"conversationId", "c8"}, {"createdAt", "t"}},
         "Someone", "invited you to a group", "social:group_invite:c8:u3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        facility.shown.clear();
        service().postSocialEvent(c.data);
        ASSERT_EQ(facility.shown.size(), 1);
        EXPECT_EQ(facility.shown[0].title, c.title);
        EXPECT_EQ(facility.shown[0].body, c.body);
        EXPECT_EQ(facility.shown[0].payload, c.payload);
        // The event is sent again unchanged and must be recognised by its stored key. The list of
        // shown notifications was cleared before the first send, so it still holds one entry.
        service().postSocialEvent(c.data);
        EXPECT_EQ(facility.shown.size(), 1) << "the same event again";
    }
    service().postSocialEvent({{"messageEvent", "unknown"}, {"actorId", "u1"}});
    // One key for each of the four cases. Neither the repeats nor the unknown event added any.
    EXPECT_EQ(list("processed_social_notifications").size(), 4);

    facility.failing = true;
    EXPECT_FALSE(service().showSocialNotification("b", "k-failed", "social:friend_request:u9", "t"));
    EXPECT_FALSE(list("processed_social_notifications").contains("k-failed")) << "a later delivery may show it";
    facility.failing = false;
    // Four keys are stored already, so a hundred more make 104. The four oldest drop out at the
    // bound of 100, and k-0 becomes the first.
    for (int i = 0; i < 100; ++i) service().showSocialNotification("b", QString("k-%1").arg(i), "p", "t");
    EXPECT_EQ(list("processed_social_notifications").size(), 100);
    EXPECT_EQ(list("processed_social_notifications").first(), "k-0");
}

TEST_F(NotificationServiceTest, ATapRoutesAtOnceOrWaitsInThePreferencesForTheHandler) {
    // Taps from the facility reach the service only after this call, so it comes before the first
    // tap.
    service().initNotifications();
    // Before the shell's handler: the tap is stored.
    facility.tap(payload::messagePayload(kChat1, kOwnerB, "A|B"), 5);
    EXPECT_EQ(platform::Preferences::instance().getBool("has_pending_navigation"), true);
    EXPECT_EQ(platform::Preferences::instance().getString("pending_sender_name"), "A|B");
    installTapHandler();
    // Started as a pending task because the test has to move the clock while the check waits out
    // its delay.
    PendingTask<void> draining(service().checkPendingNavigation());
    clock.clock.advance(499);
    EXPECT_TRUE(taps.empty()) << "routed 500 ms after the check";
    clock.clock.advance(1);
    ASSERT_TRUE(draining.wait());
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].name, "A|B");
    EXPECT_EQ(taps[0].scroll, std::nullopt);
    EXPECT_EQ(platform::Preferences::instance().getBool("has_pending_navigation"), false);

    // With the handler: at once; two parts name nobody, and a stored reaction target leads.
    reaction_scroll_target::set(6, "m-parent");
    // The tap's notification id, 6, is the key the target was stored under, which is how a tap
    // without a fourth part still gets a message to scroll to.
    facility.tap(kChat1 + "|" + kOwnerB, 6);
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[1].name, "Unknown User");
    EXPECT_EQ(taps[1].scroll, "m-parent");
    facility.tap("garbage", 7);
    EXPECT_EQ(taps.size(), 2u) << "a payload of one part routes nowhere";
    // The malformed tap is dropped and not stored for later, so no navigation is left pending.
    EXPECT_EQ(platform::Preferences::instance().getBool("has_pending_navigation"), false);

    // A stored tap without its sender stays stored.
    platform::Preferences::instance().setBool("has_pending_navigation", true);
    platform::Preferences::instance().setString("pending_conversation_id", kChat2);
    run(service().checkPendingNavigation());
    // Without a sender the tap cannot be routed. Its data stays in the preferences, and the
    // handler is not called.
    EXPECT_EQ(platform::Preferences::instance().getString("pending_conversation_id"), kChat2);
    EXPECT_EQ(taps.size(), 2u);
}

TEST_F(NotificationServiceTest, ASocialTapReachesItsHandlerOrIsDrainedLater) {
    service().initNotifications();
    std::vector<std::tuple<QString, QString, std::optional<QString>>> social;
    facility.tap("social:group_invite:c9:u2", 1);
    EXPECT_EQ(platform::Preferences::instance().getBool("has_pending_social_navigation"), true);
    NotificationService::socialTapHandler() = [&](QString kind, QString actor, std::optional<QString> conversation) {
        social.emplace_back(kind, actor, conversation);
    };
    // Routes within the call, so the result can be checked at once. The message check above waits
    // 500 ms first.
    service().checkPendingSocialNavigation();
    ASSERT_EQ(social.size(), 1u);
    EXPECT_EQ(social[0], std::make_tuple(QString("group_invite"), QString("u2"), std::optional<QString>("c9")));
    // getBool returns an optional, so this checks that the key is gone, not that it holds false. A
    // drained message tap leaves its flag behind as false.
    EXPECT_FALSE(platform::Preferences::instance().getBool("has_pending_social_navigation"));
    facility.tap("social:friend_request:u1", 2);
    facility.tap("social:group_invite:c9", 3);
    // Two more taps arrive, but one alone is routed: the invitation has no actor, so it is logged
    // and dropped. A friend request has no conversation, so the handler gets an empty one.
    ASSERT_EQ(social.size(), 2u);
    EXPECT_EQ(social[1], std::make_tuple(QString("friend_request"), QString("u1"), std::optional<QString>()));
    EXPECT_TRUE(logs.contains("SOCIAL TAP: malformed group_invite payload: social:group_invite:c9"));
}

}  // namespace
