// The auto-delete screens: the retention state the readers follow, the rule editor, the rules
// page, the per-chat editor, the chat picker and the settings row's summary.
#include "velm_rodavuz/providers/retention_provider.h"

#include "core/provider_scope.h"
#include "tests/support/fake_clock.h"
#include "tests/support/stepped_animations.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/conversation_resolution.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"
#include "velm_rodavuz/screens/settings/auto_delete_rules_screen.h"
#include "velm_rodavuz/screens/settings/chat_retention_editor.h"
#include "velm_rodavuz/screens/settings/retention_texts.h"
#include "velm_rodavuz/screens/settings/rule_editor_sheet.h"
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "tests/support/preferences_scope.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/widgets/retention_marks.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

// Drives the auto-delete rules from the pure decision functions through the providers, the sheets
// and the rendered pages, checking what is shown and what is stored. Tests on the database fixture
// write rules through the current session, or let a sheet write them, and pump queued events
// before reading what observers hold. Sheet tests share one path: a show call opens the sheet and
// returns a task, the test acts on the sheet, and runTask finishes the task and yields its answer.
// Tests without the fixture supply their chats through callbacks instead of a session.
const QString kA = QStringLiteral("a0000000-0000-4000-8000-00000000000a");
const QString kB = QStringLiteral("b0000000-0000-4000-8000-00000000000b");
const QString kOwner = QStringLiteral("11111111-1111-4111-8111-111111111111");
constexpr qint64 kHourMs = 3600000;

// Builds a rule row in memory without storing it. A missing filter means every kind of message and
// a missing chat scope means all chats. A cutoff of 0 days counts as no active period.
chat::MessageRetentionRow rule(const QString& scope, const QString& action, qint64 days,
                               std::optional<QString> filter = std::nullopt, std::optional<QString> chats = std::nullopt) {
    chat::MessageRetentionRow r;
    r.scope = scope;
    r.action = action;
    r.cutoffDays = days;
    r.filterJson = std::move(filter);
    r.chatScopeJson = std::move(chats);
    return r;
}

// Writes the JSON by hand in compact form with "mode" first, because several tests compare the
// stored or answered scope as an exact string. Mode "only" with ids a and b gives
// {"mode":"only","chatIds":["a","b"]}. The empty case is split off so that no ids give [] and not
// [""]. Ids are not escaped, so they must hold no quotes or backslashes.
QString scopeJson(const QString& mode, const QStringList& ids) {
    return QStringLiteral("{\"mode\":\"") + mode + QStringLiteral("\",\"chatIds\":[") +
           (ids.isEmpty() ? QString() : QStringLiteral("\"") + ids.join(QStringLiteral("\",\"")) + QStringLiteral("\"")) +
           QStringLiteral("]}");
}

// Runs several passes because handling one queued event may post another, as when a database
// change wakes a provider which then wakes its listener. It handles only pending events and does
// not wait for timers that are due later.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The peer stays empty for chats without a single other person, such as a group or the owner's
// notes.
chat::Chat chatRow(const QString& id, const QString& type, const QString& name, std::optional<QString> peer) {
    chat::Chat c;
    c.id = id;
    c.type = type;
    c.name = name;
    c.participantId = std::move(peer);
    return c;
}

// Supplies one direct chat and one group through callbacks, so a test can copy the struct and
// replace a single callback. The order matters: tests read row 0 as Anna and row 1 as the group.
ForwardSheetServices twoChats() {
    ForwardSheetServices s;
    s.conversations = []() {
        return std::vector<std::pair<chat::Chat, QString>>{
            {chatRow(kA, QStringLiteral("direct"), QStringLiteral("Anna"), kA), QStringLiteral("Anna")},
            {chatRow(kB, QStringLiteral("group"), QStringLiteral("Klasse 7b"), std::nullopt), QStringLiteral("Klasse 7b")}};
    };
    s.currentUserId = []() { return std::optional<QString>(kOwner); };
    return s;
}

// A signed-in account's real chat database for the duration of a test.
class RetentionDatabaseTest : public ::testing::Test {
protected:
    // Runs the install to its end before the test body starts, so db() is usable from the first
    // line.
    RetentionDatabaseTest() { test::runTask(chat::ChatSession::install(chat::AccountId(kOwner), chat::SessionOwner::host)); }
    // Uninstalls whichever session is current, which in the account-switch test is the second
    // account's and not the one installed by the constructor.
    ~RetentionDatabaseTest() override { test::runTask(chat::ChatSession::uninstall()); }
    // Looks the session up on each call, so after an account switch it reaches the new account's
    // database. A reference kept from before the switch would belong to the session that was
    // uninstalled. It needs an installed session, since current() is dereferenced.
    static chat::ChatDatabase& db() { return chat::ChatSession::current()->db(); }

    // As a member it is built before the constructor body and destroyed after the destructor body,
    // so it exists for the whole life of the session.
    test::TempDir dirs;
};

// Checks the three decision functions against one table, with no provider or database involved.
// Each case passes the chat's own rule first and the global rule second, and the own rule wins
// whenever there is one, even if it is "off".
TEST(RetentionState, TheEffectiveRuleDecidesIndicatorPeriodAndExpiry) {
    // A fixed instant keeps the message ages exact to the millisecond, which the strict one-hour
    // bound needs.
    const core::DateTime now = core::DateTime::utc(2026, 12, 14, 12, 0);
    const qint64 nowMs = now.millisecondsSinceEpoch();
    struct Case {
        const char* name;
        RetentionRules rules;
        QString chat;
        RetentionIndicator indicator;
        std::optional<qint64> days;
        // Age of the message before now; the loop turns it into an absolute creation time.
        qint64 createdAgoMs;
        bool expiring;
    };
    const auto clearAll1 = rule("global", "clear", 1);
    // With a one-day "clear" rule, an age of 23 h 30 min leaves 30 minutes and marks the message.
    // An age of 23 h leaves exactly one hour and does not, and 25 h is already past the end and
    // does not either. The "delete" case is also 30 minutes short of its 7 days, yet stays
    // unmarked, because that action goes by how long the chat is idle and not by the age of one
    // message.
    const QList<Case> cases{
        {"own off beats a global rule over all chats", {rule("chat", "off", 0), rule("global", "clear", 1)}, kA,
         RetentionIndicator::none, std::nullopt, 23 * kHourMs + 30 * 60000, false},
        {"own delete: custom, never expiring", {rule("chat", "delete", 7), std::nullopt}, kA, RetentionIndicator::custom, 7,
         7 * 24 * kHourMs - 30 * 60000, false},
        {"global of 30 days without scope", {std::nullopt, rule("global", "clear", 30)}, kB, RetentionIndicator::byDefault,
         30, 0, false},
        {"global only {A}: A covered", {std::nullopt, rule("global", "clear", 30, std::nullopt, scopeJson("only", {kA}))},
         kA, RetentionIndicator::byDefault, 30, 0, false},
        {"global only {A}: B not", {std::nullopt, rule("global", "clear", 30, std::nullopt, scopeJson("only", {kA}))}, kB,
         RetentionIndicator::none, std::nullopt, 0, false},
        {"global allExcept {A}: A not",
         {std::nullopt, rule("global", "clear", 30, std::nullopt, scopeJson("allExcept", {kA}))}, kA,
         RetentionIndicator::none, std::nullopt, 0, false},
        {"global allExcept {A}: B covered",
         {std::nullopt, rule("global", "clear", 30, std::nullopt, scopeJson("allExcept", {kA}))}, kB,
         RetentionIndicator::byDefault, 30, 0, false},
        {"global of 0 days", {std::nullopt, rule("global", "clear", 0)}, kA, RetentionIndicator::none, std::nullopt, 0,
         false},
        {"23 h 30 min into a day: expiring", {std::nullopt, clearAll1}, kA, RetentionIndicator::byDefault, 1,
         23 * kHourMs + 30 * 60000, true},
        {"exactly 23 h: the bound is strict", {std::nullopt, clearAll1}, kA, RetentionIndicator::byDefault, 1, 23 * kHourMs,
         false},
        {"25 h and not yet swept", {std::nullopt, clearAll1}, kA, RetentionIndicator::byDefault, 1, 25 * kHourMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(retentionIndicatorFor(c.rules, c.chat), c.indicator);
        EXPECT_EQ(retentionCutoffDaysFor(c.rules, c.chat), c.days);
        EXPECT_EQ(messageExpiringSoonFor(c.rules, c.chat, nowMs - c.createdAgoMs, now), c.expiring);
    }
    EXPECT_EQ(retentionDurationLabel(30), QStringLiteral("30d"));
    // A scope with an unknown mode, here also without chatIds, raises an error instead of quietly
    // counting as covering or not covering the chat.
    EXPECT_THROW(globalRuleCovers(rule("global", "clear", 7, std::nullopt, QStringLiteral("{\"mode\":\"some\"}")), kA),
                 std::runtime_error);
}

// Reads the providers straight after listening, without pumping events, so the fallback values
// must be there at once: no indicator, no period, not expiring and no global rule.
TEST(RetentionState, WithoutADatabaseTheReadersGetTheConstants) {
    core::ProviderScope scope;
    auto indicator = scope.listen(retentionIndicatorProvider(kA));
    auto days = scope.listen(retentionCutoffDaysProvider(kA));
    auto soon = scope.listen(messageExpiringSoonProvider(ExpiringSoonKey{kA, 0}));
    auto global = scope.listen(globalRetentionRuleProvider);
    EXPECT_EQ(indicator.value().value(), RetentionIndicator::none);
    EXPECT_EQ(days.value().value(), std::nullopt);
    EXPECT_FALSE(soon.value().value());
    EXPECT_EQ(global.value().value(), std::nullopt);
}

// Opens all the readers before any rule exists, so each later value must have arrived through a
// database change and not through a first read.
TEST_F(RetentionDatabaseTest, ASavedOrRemovedRuleReachesEveryOpenReader) {
    core::ProviderScope scope;
    auto indicator = scope.listen(retentionIndicatorProvider(kA));
    auto days = scope.listen(retentionCutoffDaysProvider(kA));
    auto global = scope.listen(globalRetentionRuleProvider);
    EXPECT_EQ(indicator.value().value(), RetentionIndicator::none);

    db().upsertGlobalRetentionRule(QStringLiteral("clear"), 30, std::nullopt, std::nullopt);
    settle();
    EXPECT_EQ(indicator.value().value(), RetentionIndicator::byDefault);
    EXPECT_EQ(days.value().value(), 30);
    // Stops the test here if no rule arrived, since the next line dereferences it.
    ASSERT_TRUE(global.value().value());
    EXPECT_EQ(global.value().value()->cutoffDays, 30);

    // The global 30-day rule stays stored; the chat's own "off" hides it, so both the indicator
    // and the period go back to empty.
    db().upsertChatRetentionRule(kA, QStringLiteral("off"), 0);
    settle();
    EXPECT_EQ(indicator.value().value(), RetentionIndicator::none);
    EXPECT_EQ(days.value().value(), std::nullopt);

    // Both rules go before a single settle, so the readers must end on the final state however
    // many notifications come between. Removing only the own rule would bring the 30-day default
    // back.
    db().removeChatRetentionRule(kA);
    db().removeGlobalRetentionRule();
    settle();
    EXPECT_EQ(indicator.value().value(), RetentionIndicator::none);
    EXPECT_EQ(global.value().value(), std::nullopt);
}

// What the title, the list rows and the text bubbles draw follows both rules as they are
// saved; a text's clock shows only strictly inside the last hour before its "clear" rule
// takes it, as the clock stands when its mark is made.
TEST_F(RetentionDatabaseTest, TheBadgeAndTheExpiringMarkFollowTheRulesOnTheClock) {
    // The clock must stand still from here on. A text exactly 60 minutes from its end is expected
    // to stay unmarked, and one millisecond of real time would move it inside the hour.
    test::FakeClockScope fakeTime;
    // Alternates between work due on the fake clock and queued Qt events, because either can
    // schedule the other. Three rounds let such a chain run out without moving the time.
    const auto settleOnClock = [&] {
        for (int i = 0; i < 3; ++i) {
            fakeTime.clock.flush();
            settle();
        }
    };
    constexpr qint64 kMinuteMs = 60000;
    constexpr qint64 kWeekMs = 7 * 24 * kHourMs;
    const qint64 now = core::DateTime::nowUtc().millisecondsSinceEpoch();
    core::ProviderScope scope;
    RetentionBadge badge(scope, true);
    badge.setChatId(kA);
    // Seven days after these creation times lie 59, 60 and 61 minutes ahead, and a minute ago.
    ExpiringSoonMark inLastHour(scope, ExpiringSoonKey{kA, now - kWeekMs + 59 * kMinuteMs});
    ExpiringSoonMark atTheBound(scope, ExpiringSoonKey{kA, now - kWeekMs + 60 * kMinuteMs});
    ExpiringSoonMark beforeIt(scope, ExpiringSoonKey{kA, now - kWeekMs + 61 * kMinuteMs});
    ExpiringSoonMark overdue(scope, ExpiringSoonKey{kA, now - kWeekMs - kMinuteMs});
    // Keeps the order 59 minutes, 60 minutes, 61 minutes, overdue, so {true, false, false, false}
    // means that only the text 59 minutes from its end is marked.
    const auto marks = [&] {
        return QList<bool>{inLastHour.expiring(), atTheBound.expiring(), beforeIt.expiring(), overdue.expiring()};
    };
    // Also the expected state before any rule exists, when none of the creation times matters.
    const QList<bool> none{false, false, false, false};
    EXPECT_FALSE(badge.shown());
    EXPECT_EQ(marks(), none);

    // One change to the stored rules and what the badge and the four marks must show after it.
    // Steps build on each other, so their order is part of the test.
    struct Step {
        const char* name;
        std::function<void()> store;
        QString indicator;
        QString period;
        QList<bool> marks;
    };
    // The first step's global rule stays stored throughout. That is why removing the chat's own
    // rule in the last step brings back "7d" and the first mark without writing the default again.
    const QList<Step> steps{
        {"default clear of 7 days", [&] { db().upsertGlobalRetentionRule(QStringLiteral("clear"), 7, std::nullopt, std::nullopt); },
         QStringLiteral("byDefault"), QStringLiteral("7d"), {true, false, false, false}},
        {"own delete: custom, never marking", [&] { db().upsertChatRetentionRule(kA, QStringLiteral("delete"), 7); },
         QStringLiteral("custom"), QStringLiteral("7d"), none},
        {"own off", [&] { db().upsertChatRetentionRule(kA, QStringLiteral("off"), 0); }, QStringLiteral("none"), QString(),
         none},
        {"own rule removed: the default again", [&] { db().removeChatRetentionRule(kA); }, QStringLiteral("byDefault"),
         QStringLiteral("7d"), {true, false, false, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.store();
        settleOnClock();
        EXPECT_EQ(badge.indicator(), step.indicator);
        EXPECT_EQ(badge.durationLabel(), step.period);
        EXPECT_EQ(marks(), step.marks);
    }

    // Two minutes on, a mark made then for a text once just over an hour away shows.
    fakeTime.clock.advance(2 * kMinuteMs);
    // Its end was 61 minutes and 1 ms away at the start, so after the two-minute advance 59
    // minutes and 1 ms remain, inside the hour. The extra millisecond makes the key differ from
    // that of the earlier 61-minute mark, so it cannot share a result worked out before the
    // advance.
    ExpiringSoonMark madeLater(scope, ExpiringSoonKey{kA, now - kWeekMs + 61 * kMinuteMs + 1});
    settleOnClock();
    EXPECT_TRUE(madeLater.expiring());

    // Another chat, then none.
    badge.setChatId(kB);
    settleOnClock();
    // The global rule has no chat scope, so it covers this chat as well.
    EXPECT_EQ(badge.indicator(), QStringLiteral("byDefault"));
    badge.setChatId(QString());
    // Read without settling first, so the badge must drop its old state within the setter.
    EXPECT_FALSE(badge.shown());
    EXPECT_EQ(badge.durationLabel(), QString());
}

// The settings page's "Auto-delete old messages" row follows the stored default rule.
TEST_F(RetentionDatabaseTest, TheSettingsRowReadsTheDefaultRulesSummary) {
    test::PreferencesScope prefs;
    ThemeNotifier theme;
    core::ProviderScope scope;
    SettingsHost host;
    // The explicit return type makes the lambda hand out the notifier itself; a deduced type would
    // be a copy. The notifier is declared before the page and therefore outlives it.
    host.theme = [&]() -> ThemeNotifier& { return theme; };
    host.chatPickerServices = []() { return twoChats(); };
    SettingsScreen page(scope, host);
    // Reads the sections anew on each call, so it sees the row as it is now and not as it was when
    // the page was built.
    const auto row = [&]() {
        for (const QVariant& section : page.sections()) {
            for (const QVariant& r : section.toMap().value("rows").toList()) {
                if (r.toMap().value("id") == QStringLiteral("autoDelete")) return r.toMap();
            }
        }
        // With no such row the subtitle comes out empty and matches none of the expected texts, so
        // a missing row fails the test.
        return QVariantMap();
    };
    // Shown whenever no rule is active; the loop also uses it to derive whether the subtitle
    // should be accented.
    const QString plain = QStringLiteral("Clear or delete old chats automatically");
    struct Case {
        const char* name;
        std::function<void()> store;
        QString subtitle;
    };
    // The cases run in order on one stored global rule, each upsert replacing the rule before it.
    // A rule of 0 days is stored but reads like no rule. The lambdas capture nothing because db()
    // is static.
    const QList<Case> cases{
        {"no rule", [] {}, plain},
        {"a rule of two kinds that spares a chat",
         [] {
             db().upsertGlobalRetentionRule(QStringLiteral("clear"), 7, QStringLiteral("{\"categories\":[\"text\",\"voice\"]}"),
                                            scopeJson("allExcept", {kA}));
         },
         QStringLiteral("Default rule on \u2014 clear text, voice older than 7 days \u2022 all except 1 chat(s)")},
        {"a rule of no period", [] { db().upsertGlobalRetentionRule(QStringLiteral("clear"), 0, std::nullopt, std::nullopt); },
         plain},
        {"a new rule from the rules page",
         [] { db().upsertGlobalRetentionRule(QStringLiteral("clear"), 30, std::nullopt, scopeJson("all", {})); },
         QStringLiteral("Default rule on \u2014 clear messages older than 30 days \u2022 all chats")},
        {"removed", [] { db().removeGlobalRetentionRule(); }, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.store();
        settle();
        EXPECT_EQ(row().value("subtitle").toString(), c.subtitle);
        // The accent marks an active rule, so it is expected exactly where the subtitle differs
        // from the plain text.
        EXPECT_EQ(row().value("subtitleAccent").toBool(), c.subtitle != plain);
    }
}

// Covers the three wordings together: the rule alone with a capital, the scope alone, and the
// lower-case summary that joins both with a bullet.
TEST(RetentionTexts, RulesReadAsTheScreensShowThem) {
    struct Case {
        chat::MessageRetentionRow row;
        QString described;
        QString scope;
        QString summary;
    };
    // One day reads as "24 hours", while other periods are given in days. Categories keep their
    // stored order, so voice before text stays that way. A missing scope and an "allExcept" with
    // no ids both read as "all chats".
    const QList<Case> cases{
        {rule("global", "clear", 7), "Clear messages older than 7 days", "all chats",
         "clear messages older than 7 days \u2022 all chats"},
        {rule("global", "clear", 1, QStringLiteral("{\"categories\":[\"voice\",\"text\"]}"), scopeJson("only", {kA, kB, "c"})),
         "Clear voice, text older than 24 hours", "3 selected chat(s)",
         "clear voice, text older than 24 hours \u2022 3 selected chat(s)"},
        {rule("global", "delete", 14, std::nullopt, scopeJson("allExcept", {kA, kB})), "Delete chat when idle 14 days",
         "all except 2 chat(s)", "delete chat when idle 14 days \u2022 all except 2 chat(s)"},
        {rule("global", "clear", 30, std::nullopt, scopeJson("allExcept", {})), "Clear messages older than 30 days",
         "all chats", "clear messages older than 30 days \u2022 all chats"},
        {rule("chat", "off", 0), "Off (excluded)", "all chats", "clear messages older than 0 days \u2022 all chats"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described.toStdString());
        EXPECT_EQ(retention_texts::describeRule(c.row), c.described);
        EXPECT_EQ(retention_texts::describeScope(c.row.chatScopeJson), c.scope);
        EXPECT_EQ(retention_texts::retentionRuleSummary(c.row), c.summary);
    }
}

// Takes one editor through several openings in turn. Each opening must be answered and its task
// run before the next show, and each show must start from the rule it is given and not from what
// the last opening left behind.
TEST(RuleEditor, TheSheetAnswersWhatWasChosen) {
    // Declared before the editor, which keeps a pointer to it, so the picker is destroyed last.
    ChatMultiSelectSheet picker(twoChats());
    RuleEditorSheet editor(&picker);

    // A new app-wide rule saved untouched.
    auto opened = editor.show(std::nullopt, false, false, true);
    // The sheet is open as soon as show returns; its task finishes only when save, cancel or
    // turnOff gives an answer.
    EXPECT_TRUE(editor.isOpen());
    EXPECT_FALSE(editor.customPeriod());
    editor.save();
    std::optional<RuleResult> saved = test::runTask(std::move(opened));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->action, QStringLiteral("clear"));
    EXPECT_EQ(saved->cutoffDays, 30);
    // An untouched editor writes all five categories out instead of leaving the filter empty.
    EXPECT_EQ(saved->filterJson, QStringLiteral("{\"categories\":[\"text\",\"documents\",\"media\",\"voice\",\"links\"]}"));
    ASSERT_TRUE(saved->chatSelection);
    EXPECT_EQ(QString::fromUtf8(saved->chatSelection->toJson().toJson()), scopeJson("all", {}));

    // No category leaves nothing to save, until the action is "delete" (whose filter is none).
    opened = editor.show(rule("chat", "clear", 7), true, true, false);
    // A stored rule without a filter opens with every category ticked, so toggling each of the
    // five once clears them all.
    for (int i = 0; i < 5; ++i) editor.toggleCategory(i);
    EXPECT_FALSE(editor.canSave());
    editor.setAction(QStringLiteral("delete"));
    EXPECT_TRUE(editor.canSave());
    EXPECT_EQ(editor.explanation(), QStringLiteral("Delete the whole chat once it has had no messages for the chosen period."));
    editor.save();
    saved = test::runTask(std::move(opened));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->action, QStringLiteral("delete"));
    // The filter is dropped and not saved as an empty category list, although no category is
    // ticked at this point.
    EXPECT_EQ(saved->filterJson, std::nullopt);
    // A chat override applies to its one chat, so no chat selection comes back, unlike for the
    // app-wide rule above.
    EXPECT_FALSE(saved->chatSelection);

    // "Custom" from 7 days needs a whole number; typing 1 picks "24 hours".
    opened = editor.show(rule("chat", "clear", 7), true, true, false);
    // Moving to "Custom" discards the preset, so saving is blocked until the field holds a whole
    // number.
    editor.chooseCustom();
    EXPECT_TRUE(editor.customPeriod());
    EXPECT_FALSE(editor.canSave());
    editor.setCustomText(QStringLiteral("x"));
    EXPECT_FALSE(editor.canSave());
    // The number equals a preset, so the editor leaves the custom mode by itself and selects that
    // preset.
    editor.setCustomText(QStringLiteral("1"));
    EXPECT_FALSE(editor.customPeriod());
    EXPECT_EQ(editor.cutoffDays(), 1);
    editor.cancel();
    // Cancelling answers with no result at all, which a caller can tell apart from a result that
    // says off.
    EXPECT_FALSE(test::runTask(std::move(opened)));

    // A stored 14 days opens on "Custom" with an empty field and saves 14.
    opened = editor.show(rule("chat", "clear", 14), true, true, false);
    // 14 matches no preset. The stored value is kept although the field is empty, so saving works
    // here, unlike after choosing "Custom" by hand.
    EXPECT_TRUE(editor.customPeriod());
    EXPECT_TRUE(editor.customText().isEmpty());
    editor.save();
    EXPECT_EQ(test::runTask(std::move(opened))->cutoffDays, 14);

    // An "off" override chooses no action and needs a period; it keeps "off".
    opened = editor.show(rule("chat", "off", 0), true, true, false);
    // The stored period is 0 days, which cannot be saved; the preset of 7 makes it valid without
    // touching the action.
    EXPECT_FALSE(editor.canSave());
    editor.choosePreset(7);
    editor.save();
    saved = test::runTask(std::move(opened));
    EXPECT_EQ(saved->action, QStringLiteral("off"));
    EXPECT_EQ(saved->cutoffDays, 7);

    // "Turn off" answers off.
    opened = editor.show(rule("chat", "clear", 7), true, true, false);
    editor.turnOff();
    // This sets the result's own off flag, which is separate from the action "off" saved in the
    // case before.
    EXPECT_TRUE(test::runTask(std::move(opened))->off);
}

// Runs the editor and the picker together: runPicker(false) edits the exclusions and
// runPicker(true) the only-these list, both on the one shared picker sheet.
TEST(RuleEditor, ThePickersSetTheScopeAndAnEmptyPickFallsBackToAllChats) {
    ChatMultiSelectSheet picker(twoChats());
    RuleEditorSheet editor(&picker);
    auto opened = editor.show(std::nullopt, false, false, true);

    auto excluding = editor.runPicker(false);
    EXPECT_TRUE(picker.isOpen());
    EXPECT_EQ(picker.title(), QStringLiteral("Exclude these chats"));
    EXPECT_EQ(picker.rows().size(), 2);
    picker.toggle(kB);
    picker.done();
    // The editor takes over the pick when this task finishes, so the scope must not be read before
    // it.
    test::runTask(std::move(excluding));
    EXPECT_EQ(editor.scopeMode(), QStringLiteral("allExcept"));
    EXPECT_EQ(editor.excludeButtonText(), QStringLiteral("Excluding 1 chat(s)"));

    auto only = editor.runPicker(true);
    EXPECT_EQ(picker.title(), QStringLiteral("Apply only to these chats"));
    EXPECT_TRUE(picker.selected().isEmpty()) << "the exclusions are not the only-these choice";
    picker.toggle(kA);
    picker.done();
    test::runTask(std::move(only));
    EXPECT_EQ(editor.scopeMode(), QStringLiteral("only"));
    EXPECT_EQ(editor.onlyButtonText(), QStringLiteral("1 chat(s) selected"));

    auto none = editor.runPicker(true);
    // The picker reopens with this chat ticked from the round before, so the toggle unticks it and
    // the pick is empty. An "only" rule with no chats would cover nothing, so the scope becomes
    // "all".
    picker.toggle(kA);
    picker.done();
    test::runTask(std::move(none));
    EXPECT_EQ(editor.scopeMode(), QStringLiteral("all"));

    auto dismissed = editor.runPicker(false);
    // A dismissed picker leaves the scope as it was, which differs from confirming an empty pick.
    picker.cancel();
    test::runTask(std::move(dismissed));
    EXPECT_EQ(editor.scopeMode(), QStringLiteral("all"));
    // The editor stayed open during all the picker rounds; its task still needs an answer before
    // the test ends.
    editor.cancel();
    EXPECT_FALSE(test::runTask(std::move(opened)));
}

// Follows the rules page from an empty database through a new default rule and three overrides to
// their removal, checking the stored rows as well as the texts.
TEST_F(RetentionDatabaseTest, TheRulesPageListsEditsAndTurnsOffRules) {
    AutoDeleteRulesScreen page(twoChats());
    test::runTask(page.load());
    EXPECT_FALSE(page.loading());
    EXPECT_EQ(page.globalTitle(), QStringLiteral("Off"));
    EXPECT_EQ(page.globalSubtitle(), QStringLiteral("No app-wide auto-delete"));
    EXPECT_TRUE(page.chatRuleRows().isEmpty());

    auto editing = page.editGlobalRule();
    // Saves the editor's defaults: clear, 30 days, all chats. Finishing the task writes the rule
    // and refreshes the page, so the title below changes without another load.
    page.editor().save();
    test::runTask(std::move(editing));
    const std::optional<chat::MessageRetentionRow> stored = db().getGlobalRetentionRule();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->chatScopeJson, scopeJson("all", {}));
    EXPECT_EQ(page.globalTitle(), QStringLiteral("On"));
    EXPECT_EQ(page.globalSubtitle(), QStringLiteral("Clear messages older than 30 days \u2022 all chats"));

    // These rows go straight into the database, behind the page's back, so the page has to load
    // again before it can list them.
    db().upsertChatRetentionRule(kA, QStringLiteral("off"), 0);
    db().upsertChatRetentionRule(kB, QStringLiteral("delete"), 7);
    // No chat in the list has this id. The override still gets a row, with the fallback title
    // "Chat", so it can be seen and removed.
    db().upsertChatRetentionRule(QStringLiteral("gone"), QStringLiteral("clear"), 7);
    test::runTask(page.load());
    const QVariantList rows = page.chatRuleRows();
    // Stops before the indexed reads below if a row is missing.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap().value("title"), QStringLiteral("Anna"));
    EXPECT_EQ(rows[0].toMap().value("avatar"), QStringLiteral("person"));
    EXPECT_EQ(rows[0].toMap().value("subtitle"), QStringLiteral("Off (excluded)"));
    EXPECT_EQ(rows[1].toMap().value("avatar"), QStringLiteral("group"));
    EXPECT_EQ(rows[1].toMap().value("subtitle"), QStringLiteral("Delete chat when idle 7 days"));
    EXPECT_EQ(rows[2].toMap().value("title"), QStringLiteral("Chat"));

    // "Turn off" in an override's editor removes it, as its close button does.
    auto override = page.editChatOverride(kB);
    EXPECT_TRUE(page.editor().showTurnOff());
    page.editor().turnOff();
    test::runTask(std::move(override));
    // The row is deleted and not replaced by an "off" rule, so the chat falls under the app-wide
    // rule again. The per-chat sheet differs: turning off there stores an explicit "off".
    EXPECT_FALSE(db().getChatRetentionRule(kB));
    // Both removals take effect before they return, so the database can be checked without running
    // a task.
    page.removeChat(kA);
    page.removeGlobal();
    EXPECT_FALSE(db().getChatRetentionRule(kA));
    EXPECT_FALSE(db().getGlobalRetentionRule());
}

// Opens one sheet again and again while the stored rules change, checking the row texts, the
// stored rule and the message shown after each choice.
TEST_F(RetentionDatabaseTest, ThePerChatEditorStoresDefaultOffOrItsOwnRule) {
    SnackBarHost snacks;
    ChatRetentionSheet sheet;
    const auto shown = []() { return true; };
    // Each call reads the stored rules afresh, so a rule changed between two openings shows in the
    // second. The QPointers turn null by themselves if the sheet or the snack bar host is
    // destroyed while the editor is open.
    const auto open = [&]() {
        return showChatRetentionEditor(QPointer<ChatRetentionSheet>(&sheet), kA, shown, QPointer<SnackBarHost>(&snacks));
    };
    // Row 0 is the default rule, row 1 is off and row 2 is the chat's own custom rule; choose()
    // takes the same numbers.
    const auto choice = [&](int i) { return sheet.choiceRows().at(i).toMap(); };

    // No rule anywhere: the default is chosen and covers nothing.
    auto editing = open();
    ASSERT_TRUE(sheet.isOpen());
    EXPECT_TRUE(choice(0).value("chosen").toBool());
    EXPECT_EQ(choice(0).value("subtitle"), QStringLiteral("No app-wide rule covers this chat (stays off)"));
    // With no rule covering the chat, the confirmation says that auto-delete is off. The same
    // choice at the end of the test, with a covering rule stored, says instead that the default is
    // used.
    sheet.choose(0);
    test::runTask(std::move(editing));
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Auto-delete off for this chat (no default rule)"));

    // An app-wide rule that excludes the chat covers it no more than no rule.
    db().upsertGlobalRetentionRule(QStringLiteral("clear"), 7, std::nullopt, scopeJson("allExcept", {kA}));
    editing = open();
    EXPECT_EQ(choice(0).value("subtitle"), QStringLiteral("No app-wide rule covers this chat (stays off)"));
    // Ends the task without a choice, so no rule is written for the chat.
    sheet.dismiss();
    test::runTask(std::move(editing));

    // Covered: the subtitle names the app-wide rule; a custom "delete" rule is stored.
    db().upsertGlobalRetentionRule(QStringLiteral("clear"), 7, std::nullopt, std::nullopt);
    editing = open();
    EXPECT_EQ(choice(0).value("subtitle"), QStringLiteral("App-wide: Clear messages older than 7 days"));
    // The custom choice opens the rule editor inside the sheet, and nothing is stored until that
    // editor saves.
    sheet.choose(2);
    ASSERT_TRUE(sheet.editor().isOpen());
    sheet.editor().cancel();
    // Lets the sheet react to the cancelled editor; read too early, the check could pass although
    // the sheet was about to close.
    settle();
    EXPECT_TRUE(sheet.isOpen()) << "cancelling the editor leaves the chat sheet open";
    sheet.choose(2);
    // The period is left alone. The editor starts from its own 30 days and not from the app-wide
    // 7, which is why the reopened row reads "idle 30 days".
    sheet.editor().setAction(QStringLiteral("delete"));
    sheet.editor().save();
    test::runTask(std::move(editing));
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Custom auto-delete rule saved for this chat"));
    EXPECT_EQ(db().getChatRetentionRule(kA)->action, QStringLiteral("delete"));

    // Reopened: the custom row is chosen; "Turn off" replaces it with an explicit "off".
    editing = open();
    EXPECT_TRUE(choice(2).value("chosen").toBool());
    EXPECT_EQ(choice(2).value("subtitle"), QStringLiteral("Delete chat when idle 30 days"));
    sheet.choose(1);
    test::runTask(std::move(editing));
    const std::optional<chat::MessageRetentionRow> off = db().getChatRetentionRule(kA);
    // Turning off must leave a row behind. Without one, the app-wide 7-day rule would apply to the
    // chat again.
    ASSERT_TRUE(off);
    EXPECT_EQ(off->action, QStringLiteral("off"));
    EXPECT_EQ(off->cutoffDays, 0);
    EXPECT_EQ(off->filterJson, std::nullopt);
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Auto-delete turned off for this chat"));

    editing = open();
    // Going back to the default deletes the chat's own row, so the app-wide rule decides from then
    // on.
    sheet.choose(0);
    test::runTask(std::move(editing));
    EXPECT_FALSE(db().getChatRetentionRule(kA));
    EXPECT_EQ(snacks.shown().last(), QStringLiteral("Using the default rule for this chat"));
}

// Opens the sheet under one account, switches to another while it is open, and only then chooses.
// The choice belongs to the first account and must be dropped.
TEST_F(RetentionDatabaseTest, AChoiceMadeUnderOneAccountIsNotWrittenIntoTheNext) {
    SnackBarHost snacks;
    ChatRetentionSheet sheet;
    auto editing = showChatRetentionEditor(QPointer<ChatRetentionSheet>(&sheet), kA, []() { return true; },
                                           QPointer<SnackBarHost>(&snacks));
    test::runTask(chat::ChatSession::uninstall());
    test::runTask(chat::ChatSession::install(chat::AccountId(QStringLiteral("22222222-2222-4222-8222-222222222222")),
                                             chat::SessionOwner::host));
    // "Off" would normally store a row and show a message, so the empty results below show that
    // the choice was dropped.
    sheet.choose(1);
    test::runTask(std::move(editing));
    // db() now reaches the second account's database, the one a late write would have landed in.
    EXPECT_FALSE(db().getChatRetentionRule(kA));
    EXPECT_TRUE(snacks.shown().isEmpty());
}

// Shows the picker's three outcomes: a confirmed list, a cancelled pick and a list with no chats.
TEST(ChatPicker, DoneAnswersTheTickedChatsAndCancelAnswersNone) {
    ChatMultiSelectSheet picker(twoChats());
    auto picking = picker.show({kB}, QStringLiteral("Exclude these chats"));
    EXPECT_EQ(picker.countText(), QStringLiteral("1 selected"));
    EXPECT_TRUE(picker.rows().at(1).toMap().value("selected").toBool());
    picker.toggle(kA);
    picker.done();
    // The answer keeps the order of picking, with the preselected chat first and the newly ticked
    // one after it, although Anna comes first in the rows.
    EXPECT_EQ(test::runTask(std::move(picking)), (QStringList{kB, kA}));
    EXPECT_FALSE(picker.isOpen());

    picking = picker.show({}, QStringLiteral("Exclude these chats"));
    picker.toggle(kA);
    picker.cancel();
    // A cancelled pick has no value, which is different from an empty list confirmed with done.
    EXPECT_EQ(test::runTask(std::move(picking)), std::nullopt);

    ForwardSheetServices none = twoChats();
    // Replaces one callback in this test's own copy, since twoChats() returns a new struct on each
    // call.
    none.conversations = []() { return std::vector<std::pair<chat::Chat, QString>>{}; };
    ChatMultiSelectSheet empty(none);
    auto nothing = empty.show({}, QStringLiteral("Exclude these chats"));
    EXPECT_EQ(empty.emptyText(), QStringLiteral("No chats"));
    empty.cancel();
    test::runTask(std::move(nothing));
}

// Every stored chat is listed by its newest message, the notes chat among them; a person
// still read shows "Loading…", one that cannot be read the chat's name or "Chat", a group
// without a name "Group". Ids that match no chat stay picked.
TEST(ChatPicker, ListsEveryChatByItsNewestMessageAndNamesRowsAsTheyLoad) {
    const QString loading = QStringLiteral("u-loading"), broken = QStringLiteral("u-broken");
    ForwardSheetServices s = twoChats();
    // Captures the ids by value because the callback is stored in the services struct and called
    // later.
    s.conversations = [loading, broken]() {
        auto at = [](qint64 seconds) { return std::optional<core::DateTime>(core::DateTime::now().addSeconds(-seconds)); };
        std::vector<std::pair<chat::Chat, QString>> chats{
            {chatRow(kOwner, QStringLiteral("direct"), QString(), std::nullopt), QStringLiteral("my notes")},
            {chatRow(QStringLiteral("c-group"), QStringLiteral("group"), QString(), std::nullopt), QString()},
            {chatRow(QStringLiteral("c-loading"), QStringLiteral("direct"), QString(), loading), QStringLiteral("x")},
            {chatRow(QStringLiteral("c-broken"), QStringLiteral("direct"), QString(), broken), QStringLiteral("Unknown")},
            {chatRow(QStringLiteral("c-named"), QStringLiteral("direct"), QStringLiteral("Old name"), broken),
             QStringLiteral("Unknown")}};
        // The notes chat at index 0 is given first but gets no time, so it must sort last. The
        // others are 10, 20, 30 and 40 seconds old and keep that order.
        chats[1].first.lastMessageAt = at(10);
        chats[2].first.lastMessageAt = at(20);
        chats[3].first.lastMessageAt = at(30);
        chats[4].first.lastMessageAt = at(40);
        return chats;
    };
    // One peer stays loading and every other id fails, so no title here can come from a loaded
    // user.
    s.peer = [loading](const QString& id) {
        return id == loading ? ObservedUser::loading() : ObservedUser::failed();
    };
    ChatMultiSelectSheet picker(s);
    auto picking = picker.show({QStringLiteral("gone-1"), QStringLiteral("gone-2"), QStringLiteral("c-group")},
                               QStringLiteral("Apply only to these chats"));
    QStringList titles;
    for (const QVariant& r : picker.rows()) titles << r.toMap().value("title").toString();
    // The two chats with a failed peer differ only in their stored name: one falls back to "Chat",
    // the other to "Old name". The "Unknown" passed beside them is not shown.
    EXPECT_EQ(titles, (QStringList{"Group", QString::fromUtf8("Loading…"), "Chat", "Old name", "my notes"}));
    // Counts the two ids without a row as well, so the number can be higher than the ticks on
    // screen.
    EXPECT_EQ(picker.countText(), QStringLiteral("3 selected"));
    picker.done();
    EXPECT_EQ(test::runTask(std::move(picking)), (QStringList{"gone-1", "gone-2", "c-group"}));
}

// The rules page with a default rule and three overrides, its rule editor and chat picker, the
// per-chat sheet and the log viewer, in both themes (scripts/screenshots-auto-delete).
// A chat renamed or deleted while the picker is open changes its rows at once; the ticks
// stay, the deleted chat's among them, and a closed picker no longer follows.
TEST_F(RetentionDatabaseTest, ThePickerFollowsChatsRenamedOrDeletedWhileItIsOpen) {
    const QString gone = QStringLiteral("c0000000-0000-4000-8000-00000000000c");
    // One direct chat per peer: the chat that goes is another Anna's.
    const QString otherAnna = QStringLiteral("a0000000-0000-4000-8000-00000000000d");
    // The direct chats below carry no name of their own, so their titles come from these user
    // rows.
    chat::DatabaseService::instance().upsertUser(QStringLiteral("Anna"), kA, true, QStringLiteral("anna"));
    chat::DatabaseService::instance().upsertUser(QStringLiteral("Anna"), otherAnna, true, QStringLiteral("anna2"));
    // Builds an unnamed direct chat whose newest message is the given number of seconds old, which
    // fixes its place in the list.
    auto direct = [](const QString& id, const QString& peer, qint64 secondsAgo) {
        auto c = chat::ChatsCompanion::insert(id, "direct", chat::idListJson({peer}), "{}", "[]", "{}");
        c.participantId = peer;
        c.lastMessageAt = core::DateTime::now().addSeconds(-secondsAgo);
        return c;
    };
    db().createChat(direct(kA, kA, 10));
    db().createChat(direct(gone, otherAnna, 20));
    auto group = chat::groupChatRow(kB, QStringLiteral("Klasse 7b"), std::nullopt, {kA});
    group.lastMessageAt = core::DateTime::now().addSeconds(-30);
    db().createChat(group);
    // The conversations callback is left unset here, so the picker reads and follows the session's
    // database.
    ForwardSheetServices services;
    services.currentUserId = []() { return std::optional<QString>(kOwner); };
    ChatMultiSelectSheet picker(services);
    // Counts the picker's change signals; only the count after closing is checked.
    int changes = 0;
    QObject::connect(&picker, &ChatMultiSelectSheet::changed, [&changes] { ++changes; });
    const auto titles = [&picker] {
        QStringList out;
        for (const QVariant& r : picker.rows()) out << r.toMap().value("title").toString();
        return out;
    };
    auto picking = picker.show({gone}, QStringLiteral("Exclude these chats"));
    ASSERT_EQ(titles(), (QStringList{"Anna", "Anna", "Klasse 7b"}));
    // Together with the preselected chat this makes two ticks, one on the chat to be deleted and
    // one on the chat to be renamed.
    picker.toggle(kB);

    group.name = QStringLiteral("Klasse 8b");
    // Storing a row with an existing id replaces it, which serves as the rename. The message time
    // is unchanged, so the group keeps its place.
    db().createChat(group);
    db().deleteChatById(gone);
    settle();
    EXPECT_EQ(titles(), (QStringList{"Anna", "Klasse 8b"}));
    // One of the two picks no longer has a row. Dropping it here would silently change a rule that
    // already names it.
    EXPECT_EQ(picker.countText(), QStringLiteral("2 selected"));
    EXPECT_TRUE(picker.rows().at(1).toMap().value("selected").toBool());
    picker.done();
    EXPECT_EQ(test::runTask(std::move(picking)), (QStringList{gone, kB}));

    // Reset after done(), so that only signals from the closed picker are counted.
    changes = 0;
    db().deleteChatById(kA);
    // Gives a leftover subscription the chance to fire; without it the count would be 0 in either
    // case.
    settle();
    EXPECT_EQ(changes, 0) << "a closed picker reads nothing";
}

// Renders the pages with real QML views in both themes. The rules are stored once, before the
// loop, so both passes show the same content.
TEST_F(RetentionDatabaseTest, ScreenshotsInBothThemes) {
    db().upsertGlobalRetentionRule(QStringLiteral("clear"), 30, QStringLiteral("{\"categories\":[\"text\",\"media\"]}"),
                                   scopeJson("allExcept", {kB}));
    db().upsertChatRetentionRule(kA, QStringLiteral("clear"), 7);
    db().upsertChatRetentionRule(kB, QStringLiteral("off"), 0);
    // Renders a few frames and handles events after each, so work queued by one frame, such as
    // layout or late-loaded items, is in the picture that gets saved.
    const auto grab = [](QQuickWindow& window, const QString& name, bool dark) {
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
        test::saveScreenshot(window, name, dark);
    };
    // Sheets open and close as far as the test steps their transitions.
    test::SteppedAnimations animations;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Made anew for each pass and declared outside the two blocks, so it outlives the views
        // bound to it.
        ThemeColors colors;
        colors.setDark(dark);
        {
            AutoDeleteRulesScreen page(twoChats());
            test::runTask(page.load());
            QQmlEngine engine;
            QQuickWindow window;
            auto view = test::showThemedScreen(
                engine, window, test::themedScreenFrame("AutoDeleteRulesScreen", "model"),
                {{"model", QVariant::fromValue<QObject*>(&page)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(520, 760));
            ASSERT_TRUE(view);
            grab(window, QStringLiteral("auto-delete-rules"), dark);
            auto editing = page.editGlobalRule();
            // The sheet's transition moves only when stepped, so without this the picture would
            // not show the opened sheet.
            animations.advance(400);
            grab(window, QStringLiteral("auto-delete-editor"), dark);
            auto picking = page.editor().runPicker(false);
            animations.advance(400);
            grab(window, QStringLiteral("auto-delete-picker"), dark);
            // Closes from the inside out: the picker was opened from the editor, so its task is
            // finished before the editor is cancelled.
            page.chatPicker().cancel();
            test::runTask(std::move(picking));
            page.editor().cancel();
            test::runTask(std::move(editing));
            animations.advance(300);
            // Drops the view while the engine, the window and the page it is bound to still exist.
            view.reset();
        }
        {
            SnackBarHost snacks;
            ChatRetentionSheet sheet;
            QQmlEngine engine;
            QQuickWindow window;
            // The two required properties are filled from the map given to showThemedScreen. The
            // inner view names them through the frame's id, because "model: model" would bind the
            // property to itself.
            const QByteArray frame = "import QtQuick\n"
                                     "Rectangle {\n"
                                     "    id: frame\n"
                                     "    required property QtObject model\n"
                                     "    required property QtObject colors\n"
                                     "    color: colors.background\n"
                                     "    ChatRetentionSheetView { model: frame.model; colors: frame.colors }\n"
                                     "}\n";
            auto view = test::showThemedScreen(
                engine, window, frame,
                {{"model", QVariant::fromValue<QObject*>(&sheet)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(520, 520));
            ASSERT_TRUE(view);
            // This chat has its own 7-day "clear" rule, so the sheet is pictured with its custom
            // row chosen.
            auto editing = showChatRetentionEditor(QPointer<ChatRetentionSheet>(&sheet), kA, []() { return true; },
                                                   QPointer<SnackBarHost>(&snacks));
            animations.advance(400);
            grab(window, QStringLiteral("auto-delete-chat"), dark);
            // Leaves the stored rules as they are, so the second theme starts from the same state.
            sheet.dismiss();
            test::runTask(std::move(editing));
            animations.advance(300);
            view.reset();
        }
    }
}

}  // namespace
}  // namespace velm::app
