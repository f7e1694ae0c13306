#include "velm_rodavuz/screens/calls/calls_screen.h"

#include "velm_chat/database/live_query.h"
#include "velm_chat/services/call/call_record_text.h"
#include "velm_rodavuz/screens/calls/missed_call_badge.h"
#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/contacts/contacts_view_model.h"
#include "velm_rodavuz/screens/home/contacts_attention.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include "core/providers.h"

#include "tests/support/fake_clock.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_rodavuz/support/cached_avatar_sources.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QColor>
#include <QFile>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <QVariantMap>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velm::app {
namespace {

// Call records as the engine writes them, served by a live list the test changes.
class CallHistory : public ::testing::Test {
protected:
    void add(const QString& id, const QString& status, const QString& caller, const QString& callee,
             std::optional<qint64> duration = std::nullopt, qint64 minutesAgo = 0) {
        chat::Message m;
        m.id = id;
        m.conversationId = QStringLiteral("conv");
        m.type = QStringLiteral("system");
        m.systemMessageType = QStringLiteral("call");
        m.content = chat::call_record_text::content(status, caller, callee, id, duration);
        m.createdAt = core::DateTime::fromMillisecondsSinceEpoch(core::clock().nowMs() - minutesAgo * 60000, true);
        records.insert(records.begin(), m);
    }
    chat::MessageListQuery watch() {
        auto q = std::make_shared<chat::LiveQuery<std::vector<chat::Message>>>(
            updates, QSet<QString>{QStringLiteral("messages")},
            [this]() { return std::optional<std::vector<chat::Message>>(records); });
        queries.push_back(q);
        return q;
    }
    void changed() {
        updates->notify({QStringLiteral("messages")});
        time.clock.flush();
    }
    std::unique_ptr<CallsScreen> open(const std::function<void(CallsScreen::Services&)>& more = {}) {
        CallsScreen::Services s;
        s.currentUserId = [] { return std::optional<QString>(QStringLiteral("me")); };
        s.watch = [this] { return watch(); };
        s.resolvePeer = [](QString id) -> QCoro::Task<CallsScreen::PeerInfo> {
            co_return CallsScreen::PeerInfo{id == u"ann" ? QStringLiteral("Ann Lee") : QStringLiteral("Bob"), std::nullopt};
        };
        if (more) more(s);
        auto screen = std::make_unique<CallsScreen>(std::move(s));
        time.clock.flush();
        return screen;
    }
    static QVariantMap row(const CallsScreen& screen, int i) { return screen.rows().at(i).toMap(); }

    test::FakeClockScope time;
    test::PreferencesScope prefs;
    std::shared_ptr<chat::TableUpdates> updates = std::make_shared<chat::TableUpdates>();
    std::vector<chat::Message> records;
    std::vector<chat::MessageListQuery> queries;
};

TEST_F(CallHistory, EachRowSaysItsDirectionOutcomeAndLength) {
    const struct {
        const char* status;
        bool mine;
        std::optional<qint64> duration;
        const char* line;
        const char* icon;
        bool missedLook;
    } cases[] = {
        {"ended", true, 65, "Outgoing · 1:05", "outgoing", false},
        {"ended", false, 3725, "Incoming · 1:02:05", "incoming", false},
        {"ended", true, 0, "Outgoing", "outgoing", false},
        {"ended", false, std::nullopt, "Incoming", "incoming", false},
        {"missed", true, std::nullopt, "No answer", "missed", true},
        {"missed", false, std::nullopt, "Missed", "missed", true},
        {"cancelled", true, std::nullopt, "Cancelled", "outgoing", false},
        {"cancelled", false, std::nullopt, "Missed", "missed", true},
        {"busy", false, std::nullopt, "Missed", "missed", false},
        {"declined", false, std::nullopt, "You declined", "incoming", false},
        {"failed", true, std::nullopt, "Failed", "outgoing", false},
    };
    for (const auto& c : cases) {
        records.clear();
        add("c", c.status, c.mine ? "me" : "ann", c.mine ? "ann" : "me", c.duration);
        auto screen = open();
        ASSERT_EQ(screen->rows().size(), 1) << c.status;
        const QVariantMap r = row(*screen, 0);
        EXPECT_EQ(r["statusLine"].toString(), QString::fromUtf8(c.line)) << c.status;
        EXPECT_EQ(r["icon"].toString(), c.icon) << c.status << c.mine;
        EXPECT_EQ(r["missed"].toBool(), c.missedLook) << c.status << c.mine;
        EXPECT_EQ(r["name"].toString(), "Ann Lee");
    }
}

TEST_F(CallHistory, OnlyTheUsersFinishedCallsAreListedAndSearchAndFilterNarrowThem) {
    add("other", "ended", "x", "y");      // another account's record
    add("live", "ringing", "ann", "me");  // not finished
    add("m1", "missed", "ann", "me", std::nullopt, 30);
    add("o1", "ended", "me", "bob", 12, 20);
    add("c1", "cancelled", "bob", "me", std::nullopt, 10);
    auto screen = open();
    ASSERT_EQ(screen->rows().size(), 3);
    EXPECT_EQ(row(*screen, 0)["id"], "c1") << "newest first";
    EXPECT_EQ(row(*screen, 0)["header"], "Today");
    EXPECT_EQ(row(*screen, 1)["header"], "") << "one header per day";

    screen->toggleFilter();
    EXPECT_EQ(screen->rows().size(), 3) << "the filter changes only in search mode";
    screen->setSearchMode(true);
    screen->toggleFilter();
    EXPECT_EQ(screen->rows().size(), 2) << "missed, and cancelled by its caller";
    screen->setQuery(QStringLiteral("  ANN "));
    ASSERT_EQ(screen->rows().size(), 1);
    EXPECT_EQ(row(*screen, 0)["id"], "m1");
    screen->setQuery(QStringLiteral(" zed "));
    EXPECT_EQ(screen->emptyText(), QStringLiteral("No calls match \" zed \"."));
    screen->setSearchMode(false);
    EXPECT_EQ(screen->rows().size(), 2) << "closing search keeps the filter";

    records.clear();
    changed();
    EXPECT_EQ(screen->emptyText(), "No missed calls.");
}

TEST(CallHistoryDays, HeadersNameTheDay) {
    const QDateTime now(QDate(2026, 12, 18), QTime(10, 0));
    EXPECT_EQ(CallsScreen::dayLabel(QDate(2026, 12, 18), now), "Today");
    EXPECT_EQ(CallsScreen::dayLabel(QDate(2026, 12, 17), now), "Yesterday");
    EXPECT_EQ(CallsScreen::dayLabel(QDate(2026, 12, 12), now), "Saturday");
    EXPECT_EQ(CallsScreen::dayLabel(QDate(2026, 12, 11), now), "11 Dec");
    EXPECT_EQ(CallsScreen::dayLabel(QDate(2024, 3, 5), now), "5 Mar 2024");
}

// Missed calls from Ann at 09:00 and 10:00 and from Bob at 10:05: Ann's chat marks hers
// seen and the dot stays for Bob's; his clears it; a new one lights it again.
TEST_F(CallHistory, TheBadgeLightsForUnseenMissedCallsPerCaller) {
    add("a1", "missed", "ann", "me", std::nullopt, 65);
    add("a2", "cancelled", "ann", "me", std::nullopt, 5);
    add("b1", "busy", "bob", "me", std::nullopt, 0);
    add("o1", "missed", "me", "ann", std::nullopt, 0);  // not answered by Ann: not ours to see
    MissedCallBadge badge([] { return std::optional<QString>(QStringLiteral("me")); }, [this] { return watch(); });
    badge.start();
    EXPECT_TRUE(badge.hasUnseen());
    badge.markSeenForPeer(QStringLiteral("ann"));
    EXPECT_TRUE(badge.hasUnseen()) << "Bob's is newer";
    badge.markSeenForPeer(QStringLiteral("bob"));
    EXPECT_FALSE(badge.hasUnseen());

    time.clock.advance(60000);
    add("b2", "missed", "bob", "me");
    changed();
    EXPECT_TRUE(badge.hasUnseen());
    badge.markSeen();
    EXPECT_FALSE(badge.hasUnseen());

    // The seen time is this account's: another account's badge is not hidden by it.
    MissedCallBadge other([] { return std::optional<QString>(QStringLiteral("someone")); }, [this] { return watch(); });
    records.clear();
    add("s1", "missed", "ann", "someone");
    other.start();
    EXPECT_TRUE(other.hasUnseen());
}

// The chat list's Contacts button carries the dot of an unseen missed call, and loses it
// once the calls are seen; a new one lights it again.
TEST_F(CallHistory, TheContactsDotFollowsUnseenMissedCalls) {
    add("a1", "missed", "ann", "me", std::nullopt, 5);
    MissedCallBadge badge([] { return std::optional<QString>(QStringLiteral("me")); }, [this] { return watch(); });
    ContactsAttention dot(badge);
    EXPECT_FALSE(dot.on());
    badge.start();
    EXPECT_TRUE(dot.on());
    int changes = 0;
    QObject::connect(&dot, &ContactsAttention::changed, [&] { ++changes; });
    badge.markSeen();
    EXPECT_FALSE(dot.on());
    time.clock.advance(60000);
    add("b1", "cancelled", "bob", "me");
    changed();
    EXPECT_TRUE(dot.on());
    EXPECT_EQ(changes, 2);
}

// The contacts screen's calls button carries the dot and its tooltip says so; it opens the
// history, whose closing marks the calls seen.
TEST_F(CallHistory, TheContactsScreensCallsButtonShowsTheDotAndOpensTheHistory) {
    add("a1", "missed", "ann", "me");
    MissedCallBadge badge([] { return std::optional<QString>(QStringLiteral("me")); }, [this] { return watch(); });
    SnackBarHost snacks;
    ContactsActions actions;
    actions.missedCalls = &badge;
    int opened = 0;
    actions.openCallHistory = [&] { ++opened; };
    ContactsViewModel contacts(actions, snacks);
    EXPECT_TRUE(contacts.missedCalls()) << "the screen starts the badge";
    EXPECT_EQ(contacts.callsTooltip(), QString::fromUtf8("Calls — missed call"));

    // Drawn: a dot 13 across in the error colour over the icon's corner, 3 beyond its top
    // and its end, ringed 1.5 wide in the title bar's colour; the bar above the list.
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("FriendsScreen", "model"),
        {{"model", QVariant::fromValue<QObject*>(&contacts)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(400, 640));
    ASSERT_TRUE(view);
    // The title bar stands above the list, not over its first entry.
    auto* button = view->findChild<QQuickItem*>(QStringLiteral("contactsCallsButton"));
    auto* notes = view->findChild<QQuickItem*>(QStringLiteral("notesEntry"));
    ASSERT_TRUE(button && notes);
    EXPECT_GE(button->height(), 40);
    EXPECT_LE(button->mapToScene(QPointF(0, button->height())).y(), notes->mapToScene(QPointF(0, 0)).y());
    auto* dot = view->findChild<QQuickItem*>(QStringLiteral("contactsMissedCallDot"));
    ASSERT_NE(dot, nullptr);
    EXPECT_TRUE(dot->isVisible());
    QQuickItem* icon = dot->parentItem();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(dot->width(), 13);
    EXPECT_EQ(dot->height(), 13);
    EXPECT_EQ(dot->x() + dot->width(), icon->width() + 3) << "3 beyond the icon's end";
    EXPECT_EQ(dot->y(), -3) << "3 above the icon's top";
    EXPECT_EQ(dot->property("color").value<QColor>(), colors.error());
    QObject* ring = dot->property("border").value<QObject*>();
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->property("width").toReal(), 1.5);
    EXPECT_EQ(ring->property("color").value<QColor>(), colors.surface());
    EXPECT_TRUE(test::drawnInColour(window.grabWindow(), dot, QPointF(6.5, 6.5), colors.error()));

    contacts.openCallHistory();
    EXPECT_EQ(opened, 1);
    {
        auto history = open([&badge](CallsScreen::Services& s) { s.closed = [&badge] { badge.markSeen(); }; });
    }
    EXPECT_FALSE(contacts.missedCalls());
    EXPECT_EQ(contacts.callsTooltip(), "Calls");
    QCoreApplication::processEvents();
    EXPECT_FALSE(dot->isVisible()) << "the dot goes once the history has closed";
}

// The program may end right after the history closes, before its page is deleted: the
// seen mark is stored as the route goes, and the next start of the store finds it.
TEST_F(CallHistory, ClosingTheHistoryStoresTheSeenMarkBeforeItsPageGoes) {
    test::TempDir dir(false);
    const QString file = dir.file(QStringLiteral("velm_preferences.json"));
    platform::PreferencesStore store(file);
    platform::Preferences::install(&store);
    add("a1", "missed", "ann", "me", std::nullopt, 5);
    const auto me = [] { return std::optional<QString>(QStringLiteral("me")); };
    MissedCallBadge badge(me, [this] { return watch(); });
    badge.start();
    Navigator navigator;
    navigator.push(QStringLiteral("home"));
    const int handle = navigator.push(QStringLiteral("CallsScreen"));
    auto history = open([&](CallsScreen::Services& s) {
        s.navigator = &navigator;
        s.routeHandle = handle;
        s.closed = [&badge] { badge.markSeen(); };
    });
    EXPECT_TRUE(badge.hasUnseen()) << "open is not yet seen";
    navigator.pop();
    EXPECT_FALSE(badge.hasUnseen());

    platform::PreferencesStore restarted(file);
    platform::Preferences::install(&restarted);
    MissedCallBadge next(me, [this] { return watch(); });
    next.start();
    EXPECT_FALSE(next.hasUnseen());
    history.reset();
    platform::Preferences::install(&prefs.sync);
}

// The mark names one instant whatever the zone: a call missed half an hour after it still
// lights the dot when the program next starts under another offset. Records are read back
// in local time, as the chat database gives them.
TEST_F(CallHistory, TheSeenMarkKeepsItsInstantAcrossZones) {
    add("a1", "missed", "ann", "me", std::nullopt, 60);
    records.front().createdAt = records.front().createdAt.toLocal();
    const auto me = [] { return std::optional<QString>(QStringLiteral("me")); };
    {
        test::ScopedTimeZone berlin("Europe/Berlin");
        MissedCallBadge badge(me, [this] { return watch(); });
        badge.start();
        badge.markSeen();
        EXPECT_FALSE(badge.hasUnseen());
    }
    add("a2", "missed", "ann", "me", std::nullopt, 30);
    records.front().createdAt = records.front().createdAt.toLocal();
    test::ScopedTimeZone utc("UTC");
    MissedCallBadge next(me, [this] { return watch(); });
    next.start();
    EXPECT_TRUE(next.hasUnseen());
}

// A row's picture opens the avatar sheet of its other party over their direct chat; a chat
// that cannot be had opens nothing.
TEST_F(CallHistory, ARowsPictureOpensTheAvatarSheetOfItsOtherParty) {
    add("o1", "ended", "me", "ann", 40);
    core::ProviderScope scope;
    bool chatFails = false;
    auto screen = open([&](CallsScreen::Services& s) {
        s.directChatId = [&chatFails](QString peer) -> QCoro::Task<QString> {
            if (chatFails) throw std::runtime_error("PostgrestException: offline");
            co_return QStringLiteral("chat-") + peer;
        };
        s.makeAvatarSheet = [&scope](QObject* owner) {
            return CallsScreen::AvatarSheet{new ChatAvatarActionsSheet(scope, [](const ChatToOpen&) {}, owner), nullptr};
        };
    });
    ChatAvatarActionsSheet* sheet = screen->avatarSheet();
    ASSERT_NE(sheet, nullptr);
    chatFails = true;
    screen->openAvatarSheet(0);
    time.clock.flush();
    EXPECT_FALSE(sheet->isOpen());

    chatFails = false;
    screen->openAvatarSheet(0);
    time.clock.flush();
    ASSERT_TRUE(sheet->isOpen());
    EXPECT_EQ(sheet->opening().conversationId, "chat-ann");
    EXPECT_EQ(sheet->opening().contactId, QStringLiteral("ann"));
    EXPECT_EQ(sheet->displayName(), "Ann Lee");
    EXPECT_FALSE(sheet->opening().isGroup);
}

// A row draws its other party's picture from the avatar cache, the one the chat list draws;
// without one, their initial on their colours. Rows of one person share one picture.
TEST_F(CallHistory, ARowDrawsItsOtherPartysPictureAndTheirInitialWithoutOne) {
    test::TempDir dir(false);
    const QString annFile = dir.file(QStringLiteral("avatar_ann.jpg"));
    {
        QFile f(annFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("jpeg");
    }
    // The cache holds Ann's picture and nobody else's; nobody is a friend, so none is fetched.
    setAvatarSources(std::make_shared<test::CachedAvatarSources>(std::map<QString, QString>{{"ann", annFile}}));
    const std::shared_ptr<void> restore(nullptr, [](void*) { setAvatarSources(nullptr); });
    add("o1", "ended", "me", "ann", 40, 30);
    add("m1", "missed", "bob", "me", std::nullopt, 20);
    add("i1", "ended", "ann", "me", 5, 10);
    auto screen = open();
    ASSERT_EQ(screen->rows().size(), 3);

    auto* ann = qobject_cast<UserAvatarState*>(row(*screen, 0)["avatar"].value<QObject*>());
    ASSERT_NE(ann, nullptr);
    EXPECT_TRUE(ann->showsPicture());
    EXPECT_EQ(ann->avatarPathText(), annFile);
    EXPECT_EQ(row(*screen, 0)["initial"], "A");
    EXPECT_EQ(row(*screen, 2)["avatar"].value<QObject*>(), ann) << "one picture per person";

    auto* bob = qobject_cast<UserAvatarState*>(row(*screen, 1)["avatar"].value<QObject*>());
    ASSERT_NE(bob, nullptr);
    EXPECT_FALSE(bob->showsPicture()) << "nothing cached: the initial shows";
    EXPECT_EQ(row(*screen, 1)["initial"], "B");
    EXPECT_NE(row(*screen, 1)["avatarBackground"].value<QColor>(), QColor());
}

}  // namespace
}  // namespace velm::app
