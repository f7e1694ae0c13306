// The settings page: its search, the choices its rows store (and a restart reads back),
// sign-out, account deletion, clearing all chats and the sent-bubble colours.
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/screens/chat/chat_multi_select_sheet.h"
#include "velm_rodavuz/screens/auth/signed_out_device.h"

#include "core/completer.h"
#include "velm_chat/models/chat_selection.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/services/transfer/media_auto_download_prefs.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_chat/services/friendship/block_service.h"
#include "velm_rodavuz/screens/settings/blocked_users_screen.h"
#include "velm_rodavuz/screens/settings/profile_edit_screen.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/user_avatar.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/screens/settings/settings_backend.h"
#include "velm_rodavuz/screens/settings/settings_catalog.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "tests/support/task_runner.h"
#include "tests/velm_rodavuz/screens/scripted_setup_backend.h"

#include "platform/preferences.h"
#include "platform/system_theme.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/stepped_animations.h"
#include "tests/support/event_wait.h"
#include "velm_rodavuz/utils/url_tracker_stripper.h"
#include "velm_rodavuz/screens/settings/link_tracking_info.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QBuffer>
#include <QDir>
#include <QImage>

#include <cstring>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// The account's services as the settings page sees them; every call is recorded in order.
class FakeSettingsBackend final : public SettingsBackend {
public:
    // The fixture's user carries the same id. signOut() empties this one, so a test that runs a
    // second sign-out or deletion on the same backend has to assign it again first, or the page
    // finds nobody signed in.
    std::optional<QString> userId = QStringLiteral("u-1");
    std::optional<int> otherDevices = 1;  // none: the registry cannot be read
    // Status 200 with a null body is what the page takes as a finished deletion: the local wipe
    // test leaves this default in place and gets through the whole list of steps.
    DeleteAccountAnswer deleteAnswer{200, QJsonValue()};
    // resetDatabase() records its call before it throws, so the step still shows in the list.
    // failClear throws before anything is recorded, so selection and clearedWith keep what an
    // earlier clear left there.
    bool failReset = false;
    bool failClear = false;
    // Sign-out and deletion touch both this class and the device's fake. Both write into
    // device_->calls, which is how a test can compare the order of steps across the two objects
    // with a single list.
    std::shared_ptr<test::ScriptedSetupBackend> device_ = std::make_shared<test::ScriptedSetupBackend>();
    QStringList calls;
    // Empty until a clear gets through. A test asserts that it is set before reading the
    // categories, because reading an empty optional is undefined.
    std::optional<chat::ClearFilter> clearedWith;
    std::optional<chat::ChatSelection> selection;
    std::optional<QString> support;
    int supportLookups = 0;

    std::optional<QString> currentUserId() override { return userId; }
    QCoro::Task<int> countOtherDevices(QString) override {
        // Thrown inside a coroutine, so the error is kept in the task and reaches the caller where
        // it awaits the count, not where it calls the function.
        if (!otherDevices) throw std::runtime_error("registry down");
        co_return *otherDevices;
    }
    std::shared_ptr<EncryptionSetupBackend> device() override { return device_; }
    // With this set the sign-out is recorded and returns normally, but currentUserId() goes on
    // answering. The page can learn of the open session only by asking again afterwards.
    bool signOutKeepsSession = false;
    QCoro::Task<> signOut() override {
        device_->calls << "sign out";
        if (!signOutKeepsSession) userId.reset();
        co_return;
    }
    void clearSetupFlag(QString userId) override { device_->calls << "clear setup flag " + userId; }
    QCoro::Task<DeleteAccountAnswer> invokeDeleteAccount(QString userId) override {
        device_->calls << "delete-account " + userId;
        co_return DeleteAccountAnswer(deleteAnswer);  // a copy: a returned member would be moved from
    }
    void resetDatabase() override {
        device_->calls << "reset database";
        // An ordinary function, not a coroutine: the error goes straight to the caller at the call
        // itself, so the page has to catch it there to go on with its remaining steps.
        if (failReset) throw std::runtime_error("disk I/O error");
    }
    QCoro::Task<QStringList> removeMediaFiles() override {
        device_->calls << "remove media files";
        co_return QStringList();
    }
    QCoro::Task<QStringList> removeAccountFiles(QString userId) override {
        device_->calls << "remove account files " + userId;
        co_return QStringList();
    }
    QCoro::Task<int> clearChatsFiltered(chat::ChatSelection s, chat::ClearFilter filter) override {
        if (failClear) throw std::runtime_error("No chat session");
        selection = s;
        clearedWith = filter;
        // The count comes back in the page's message, as "Cleared 5 messages";
        // deleteChatsFiltered() answers 2 for the same reason, so the two messages cannot be mixed
        // up.
        co_return 5;
    }
    QCoro::Task<int> deleteChatsFiltered(chat::ChatSelection s) override {
        selection = s;
        co_return 2;
    }
    QCoro::Task<std::optional<QString>> supportUserId() override {
        ++supportLookups;
        // An unset support id is a valid answer and not an error: the page then says that support
        // is unavailable and opens no chat.
        co_return std::optional<QString>(support);
    }
    void storeSupportUser(QString) override {}
    QCoro::Task<> resumeDeferredAutoDownloads() override {
        calls << "resume downloads";
        co_return;
    }
};

// Blocks and profiles as the backend holds them; unblocks are counted.
class FakeBlockedBackend final : public BlockedUsersBackend {
public:
    QList<chat::BlockedUser> blocks;
    // Matched to the blocks by their "id". A block may have no row here, which the page has to
    // cope with as well.
    QJsonArray profileRows;
    bool failLoad = false;
    // A refusal is an answer of false, not an exception, so the page must look at the result
    // before it drops the row.
    bool refuse = false;
    QStringList unblocked;

    QCoro::Task<QList<chat::BlockedUser>> blockedUsers() override {
        if (failLoad) throw std::runtime_error("SocketFailure: offline");
        co_return QList<chat::BlockedUser>(blocks);  // a copy: a returned member would be moved from
    }
    QCoro::Task<QJsonArray> profiles(QStringList) override { co_return QJsonArray(profileRows); }
    std::shared_ptr<core::Completer<void>> gate;  // when set, an unblock waits for it
    QCoro::Task<bool> unblock(QString userId) override {
        // Recorded before the wait, so a second request for the same user shows up even while the
        // first one is still held back.
        unblocked << userId;
        // The local copy keeps the completer alive while the coroutine is suspended, since the
        // test takes the member away before it completes it. The answer is read after the wait, so
        // it is the value of refuse at release that counts.
        if (auto wait = gate) co_await wait->wait();
        co_return !refuse;
    }
};

// A profile whose picture is known; the pictures only draw it.
class ShownProfileBackend final : public ProfileEditBackend {
public:
    std::optional<QString> currentUserId() override { return QStringLiteral("u-1"); }
    QCoro::Task<std::optional<QString>> avatarUrl(QString) override {
        // The same address under which the screenshot test stores the portrait in the avatar
        // cache, so the editor can draw it from there without a download.
        co_return QStringLiteral("http://h/avatars/u-1/avatar_1.jpg");
    }
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<bool> deleteAvatarObject(QString) override { co_return false; }
    QCoro::Task<bool> removeAvatar(QString) override { co_return false; }
    QStringList libraryPhotos() override { return {}; }
    void refreshAvatar(QString) override {}
};

// Starts a view-model's task and lets the event loop run it to its end.
void settle() {
    // A resumed coroutine may queue more work, hence several rounds. No time passes here:
    // processEvents() returns once nothing is pending, so this suits steps that complete through
    // queued events, while runTask() is used where the task itself is at hand.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Gives the tests one set of services (theme, messages, dialogs, navigator, backend, user) under a
// signed-in account. screen() builds a new page over these same objects, so a test can set a
// service up, run a flow on a page and then read the outcome from the services, or build a second
// page and see what the first one left behind.
class SettingsScreenTest : public ::testing::Test {
protected:
    SettingsScreenTest() {
        // The capture starts before the pages are registered, and is emptied, so that the check at
        // the end of a drawing test speaks of this test's own warnings.
        qtWarnings.install();
        qtWarnings.clear();
        defineSettingsSection(scope, hostOf());
    }
    ~SettingsScreenTest() override {
        // The registry is reached through static calls and outlives the fixture, while the host
        // given to defineSettingsSection() points back to this object. Without the removal a later
        // test could open a page whose services are gone.
        ScreenRegistry::undefine(QStringLiteral("SettingsScreen"));
        ScreenRegistry::undefine(QStringLiteral("BlockedUsersScreen"));
        qtWarnings.restore();
    }

    static void clickCentre(QQuickWindow& window, QQuickItem* item) {
        // The centre is given in the item's own coordinates and has to be mapped to the scene,
        // because the click is sent to the window. The events are run afterwards so that queued
        // changes have arrived when the caller looks.
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QCoreApplication::processEvents();
    }
    // The shown radio of the theme dialog with this label (the dialog lies in the overlay,
    // so the visual tree is walked).
    static QQuickItem* choice(QQuickItem* under, const QString& label) {
        for (QQuickItem* item : under->childItems()) {
            // A hidden item is passed over with everything below it. A closed dialog therefore
            // gives null, which the theme test uses as its sign that the dialog has gone.
            if (!item->isVisible()) continue;
            // The type is tested as well as the text, because the theme row can show the same
            // words: "System Default" is both a choice and the row's label for the current theme.
            if (item->inherits("QQuickRadioButton") && item->property("text").toString() == label) return item;
            if (QQuickItem* found = choice(item, label)) return found;
        }
        return nullptr;
    }
    static QQuickItem* choice(QQuickWindow& window, const QString& label) { return choice(window.contentItem(), label); }
    // The shown item with this object name (rows come from repeaters, so the visual tree is walked).
    static QQuickItem* named(QQuickItem* under, const QString& name) {
        for (QQuickItem* item : under->childItems()) {
            // As in choice(), a hidden branch is skipped whole. Of several shown items with the
            // same name the first one in tree order is returned.
            if (!item->isVisible()) continue;
            if (item->objectName() == name) return item;
            if (QQuickItem* found = named(item, name)) return found;
        }
        return nullptr;
    }

    // Each service is handed over as a function that reads the fixture's member when it is called.
    // That is why a test may clear the user or replace a value after the page was built and still
    // see the page follow. The functions hold this object's address, so no page may outlive the
    // fixture.
    SettingsHost hostOf() {
        SettingsHost host;
        host.theme = [this]() -> ThemeNotifier& { return theme; };
        host.snackBars = [this]() -> SnackBarHost& { return root.snackBars(); };
        host.dialogs = [this]() -> DialogService& { return dialogs; };
        host.navigator = [this]() -> Navigator& { return navigator; };
        host.backend = [this]() -> std::shared_ptr<SettingsBackend> { return backend; };
        host.currentUser = [this]() { return user; };
        return host;
    }
    std::unique_ptr<SettingsScreen> screen() { return std::make_unique<SettingsScreen>(scope, hostOf()); }
    // The rows' ids, section by section ("Privacy: linkSender linkRecipient").
    static QStringList shown(const SettingsScreen& s) {
        // A section without a matching row does not appear in the result, so the size of this list
        // is the number of sections shown. Rows and sections keep their order, and the comparisons
        // depend on it.
        QStringList out;
        for (const QVariant& section : s.sections()) {
            QStringList ids;
            for (const QVariant& row : section.toMap().value("rows").toList()) ids << row.toMap().value("id").toString();
            out << section.toMap().value("title").toString() + ": " + ids.join(' ');
        }
        return out;
    }

    // The settings a user gives their account are kept under account A, signed in.
    static QString accountKey(const char* base) {
        // The tests look the value up under this key directly in the preferences, so they also
        // prove that a choice is kept for this account and not under the bare name.
        return AccountPreferences::keyFor(QString::fromLatin1(base), chat::AccountId(test::kOwnerA));
    }
    // Opens the session for the length of the test and closes it even when an assertion ends the
    // test early. Both steps wait for their task, so the session is there before the first page
    // reads an account setting.
    struct SignedIn {
        SignedIn() { test::runTask(chat::ChatSession::install(chat::AccountId(test::kOwnerA), chat::SessionOwner::host)); }
        ~SignedIn() { test::runTask(chat::ChatSession::uninstall()); }
    };
    // The order of these members matters, since they are built from the top and destroyed from the
    // bottom. The folders and the preferences are in place before the session is installed and are
    // still there while it is uninstalled.
    test::TempDir signedInFolders;
    test::PreferencesScope prefs;
    SignedIn signedIn;
    core::ProviderScope scope;
    Navigator navigator;
    // Takes a reference to the navigator, so it has to be declared below it.
    DialogService dialogs{navigator};
    std::shared_ptr<FakeSettingsBackend> backend = std::make_shared<FakeSettingsBackend>();
    std::optional<login::User> user = login::User{"u-1", "ann@example.com", "ann", "Ann Lee", std::nullopt};
    FrameScheduler frames;
    // The system's own theme is fixed as light. "System Default" must therefore give light
    // colours, whatever the machine running the tests is set to.
    platform::FixedSystemTheme system{false};
    ThemeNotifier theme;
    // Built over the theme, the system theme and the frame scheduler, so it must follow all three.
    // Its "colors" object and its snack bars are the ones the tests look at.
    AppRootState root{theme, system, frames, nullptr, nullptr};
    test::QtWarningCapture qtWarnings;
};

TEST_F(SettingsScreenTest, TheThemeDialogSwitchesTheThemeAtOnceAndRemembersIt) {
    const QString themeKey = accountKey(ThemeNotifier::kPreferenceKey);
    // Handed to the registry as the owner of the page it creates. It is declared before the
    // engine, the window and the view, so it is destroyed after them and the page outlives what is
    // bound to it.
    QObject owner;
    const ScreenInstance settings = ScreenRegistry::create(ScreenRequest{QStringLiteral("SettingsScreen"), {}, {}}, &owner);
    ASSERT_NE(qobject_cast<SettingsScreen*>(settings.model), nullptr) << "the shell's settings page, not a placeholder";
    EXPECT_EQ(settings.source.fileName(), QStringLiteral("SettingsScreen.qml"));

    QObject* colors = root.property("colors").value<QObject*>();
    ASSERT_NE(colors, nullptr);
    // The test starts from light colours; otherwise the first case, Dark, would prove no change.
    ASSERT_FALSE(colors->property("dark").toBool());
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("SettingsScreen", "model"),
        {{"model", QVariant::fromValue(settings.model)}, {"colors", QVariant::fromValue(colors)}}, QSize(800, 600));
    ASSERT_TRUE(view);
    QQuickItem* row = named(window.contentItem(), QStringLiteral("themeRow"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(settings.model->property("themeLabel").toString(), QStringLiteral("System Default"));

    struct Case {
        const char* label;
        ThemeMode mode;
        const char* stored;
        bool dark;
    };
    // The dialog's transitions move only when the test steps them.
    test::SteppedAnimations animations;
    // The order makes the first two cases real changes of colour: light to dark, then back to
    // light. The third keeps the colours light, because the fixture's system theme is light, so it
    // is told apart by the mode, the stored "system" and the label.
    for (const Case& c : {Case{"Dark", ThemeMode::dark, "dark", true}, Case{"Light", ThemeMode::light, "light", false},
                          Case{"System Default", ThemeMode::system, "system", false}}) {
        SCOPED_TRACE(c.label);
        // The rows are drawn again with every change of what they show.
        row = named(window.contentItem(), QStringLiteral("themeRow"));
        // Fetched anew in every round: a pointer from the round before may belong to a row that
        // has been replaced since.
        ASSERT_NE(row, nullptr);
        clickCentre(window, row);
        QQuickItem* radio = nullptr;
        animations.advance(400);  // the dialog's opening transition ends
        radio = choice(window, QString::fromLatin1(c.label));
        ASSERT_NE(radio, nullptr);
        clickCentre(window, radio);
        // One click has to show in four places: the notifier's mode, the colours in use, the
        // stored name and the label of the row. For "Dark" these are ThemeMode::dark, true, "dark"
        // and "Dark".
        EXPECT_EQ(theme.mode(), c.mode);
        EXPECT_EQ(colors->property("dark").toBool(), c.dark) << "the running program's colours follow at once";
        EXPECT_EQ(platform::Preferences::instance().getString(themeKey), QString::fromLatin1(c.stored));
        EXPECT_EQ(settings.model->property("themeLabel").toString(), QString::fromLatin1(c.label));
        // The dialog closed with the choice.
        animations.advance(400);
        // The closing transition has to be stepped to its end before this check, because the radio
        // remains visible while the dialog fades out.
        EXPECT_EQ(choice(window, QString::fromLatin1(c.label)), nullptr);
    }
    // The view is dropped before the warnings are read, so complaints from bindings that break
    // while the page is taken apart count as well.
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}


TEST_F(SettingsScreenTest, SearchFindsEachEntryByTitleSubtitleOrKeyword) {
    auto page = screen();
    EXPECT_EQ(shown(*page).size(), 5);
    struct Case {
        const char* typed;
        QStringList expected;
    };
    // Blanks alone count as no search and give the full list. A section's name in any case brings
    // its rows, "wifi" and "Wi-Fi" find the same row, and "erase" reaches rows in two sections. "
    // Ethernet" must stay last: the check after the loop reads the text that it leaves behind.
    const QList<Case> cases{
        {"   ", {"Privacy: linkSender linkRecipient blocked", "Appearance: theme bubbleColor hideNotes",
                 "Storage: autoDownload clearAll autoDelete", "Support: about support logs",
                 "Account: linkedDevices signOut deleteAccount"}},
        {"PRIVACY", {"Privacy: linkSender linkRecipient blocked"}},
        {"utm", {"Privacy: linkSender linkRecipient"}},
        {"wifi", {"Storage: autoDownload"}},
        {"Wi-Fi", {"Storage: autoDownload"}},
        {"logs", {"Support: logs"}},
        {"system default", {"Appearance: theme"}},
        {"unblock", {"Privacy: blocked"}},
        {"bubble", {"Appearance: bubbleColor"}},
        {"logout", {"Account: signOut"}},
        {"erase", {"Storage: clearAll", "Account: deleteAccount"}},
        {"  Ethernet", {}},
    };
    page->setSearching(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        page->setSearchText(QString::fromUtf8(c.typed));
        EXPECT_EQ(shown(*page), c.expected);
        // The card depends on the trimmed text, not on search being switched on: "   " keeps it,
        // "utm" hides it.
        EXPECT_EQ(page->showProfileCard(), QString::fromUtf8(c.typed).trimmed().isEmpty());
    }
    EXPECT_EQ(page->noMatchText(), QStringLiteral("No settings match \"  Ethernet\"")) << "the text as typed";
    // Leaving the search also empties its text, so all five sections and the profile card return
    // without a separate reset.
    page->setSearching(false);
    EXPECT_EQ(shown(*page).size(), 5);
    EXPECT_TRUE(page->showProfileCard());
    EXPECT_TRUE(page->searchText().isEmpty());
}

TEST_F(SettingsScreenTest, TheProfileCardNamesTheUserOrNobody) {
    auto page = screen();
    EXPECT_EQ(page->profileName(), QStringLiteral("Ann Lee"));
    EXPECT_EQ(page->profileHandle(), QStringLiteral("@ann"));
    // The page reads the user through the host on each call, so the page already built follows
    // this change. An empty name falls back to the username without the "@", and a missing user to
    // fixed texts for both lines.
    user->name.clear();
    EXPECT_EQ(page->profileName(), QStringLiteral("ann"));
    user.reset();
    EXPECT_EQ(page->profileName(), QStringLiteral("Unknown User"));
    EXPECT_EQ(page->profileHandle(), QStringLiteral("@unknown"));
    // Run while there is no user: both pages open all the same. "profile" is not among the ids of
    // the listed rows, yet activate() takes it the same way.
    page->activate(QStringLiteral("profile"));
    page->activate(QStringLiteral("blocked"));
    EXPECT_EQ(navigator.routeNames(), (QStringList{"ProfileEditScreen", "BlockedUsersScreen"}));
}

// The About dialog names the version and build number the program carries; the
// link-tracking information lists every group of stripped parameters.
TEST_F(SettingsScreenTest, AboutNamesTheBuildAndTheTrackingInformationListsTheStrippedGroups) {
    // The version belongs to the whole process, not to this test, so it is put back once the About
    // checks are done.
    const QString saved = QCoreApplication::applicationVersion();
    // Each dialog is answered at once. Without a script the question would stay open and its task
    // would never end.
    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Close")); });
    auto page = screen();
    // activate() gives back no task to wait for, so the queued work is run before the last
    // question is read.
    const auto about = [&] {
        page->activate(QStringLiteral("about"));
        settle();
        return dialogs.asked().back().message;
    };
    // The version is split at the plus sign: "2.3.1+418" becomes "2.3.1 (418)". The line breaks in
    // the expected text make sure that it stands on a line of its own.
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3.1+418"));
    EXPECT_TRUE(about().contains(QStringLiteral("\nVersion 2.3.1 (418)\n"))) << about().toStdString();
    EXPECT_EQ(dialogs.asked().back().kind, QStringLiteral("about")) << "drawn with the product name over it";
    EXPECT_TRUE(about().startsWith(QStringLiteral("Secure messaging for school communities.\n\n")));
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_TRUE(about().contains(QStringLiteral("\nVersion \u2026\n"))) << "no package information";
    QCoreApplication::setApplicationVersion(saved);

    page->showLinkTrackerInfo();
    settle();
    const QString info = dialogs.asked().back().message;
    EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Link tracking & privacy"));
    // Each group is a line with its name followed by a line with its parameters. Where the
    // expected text ends with a line break the whole list is compared, so an added or dropped
    // parameter fails the test; the first entry is just the start of its list, but must come
    // directly under the heading.
    for (const QString& line : {QStringLiteral("Parameters we strip\nUTM / Analytics\nutm_source, utm_medium, utm_campaign"),
                                QStringLiteral("\nSnapchat\nsc_campaign, sc_channel, sc_content, sc_medium, sc_outcome, sc_geo, sc_country\n"),
                                QStringLiteral("\nGeneric\nref, ref_src, ref_url, source, _ga, _gl, _hsenc, _hsmi, mc_track\n")})
        EXPECT_TRUE(info.contains(line)) << line.toStdString();
    EXPECT_LT(info.indexOf(QStringLiteral("\nYouTube\nsi\n")), info.indexOf(QStringLiteral("\nAlibaba / AliExpress\nspm\n")));
    // Drawn as its boxes: three in the primary colour, the warnings in the error colour.
    EXPECT_EQ(dialogs.asked().back().kind, QStringLiteral("link_tracking_info"));
    // The dialog carries its text twice: as the plain message checked above and as this object,
    // whose "sections" drive the drawn boxes.
    QObject* content = dialogs.asked().back().content;
    ASSERT_NE(content, nullptr);
    QStringList boxes;
    // Each box is folded into title, accent and shade, so "Be aware of suspicious
    // links|error|accent" checks its place, its colour role and its background in one comparison.
    for (const QVariant& v : content->property("sections").toList()) {
        const QVariantMap box = v.toMap();
        boxes << box.value("title").toString() + "|" + box.value("accent").toString() + "|" + box.value("shade").toString();
    }
    EXPECT_EQ(boxes, (QStringList{"Why we clean links|primary|accent", "Parameters we strip|primary|surface",
                                  "If a link stops working|primary|surface", "Be aware of suspicious links|error|accent"}));
    // Index 1 is "Parameters we strip", the second box in the list just checked; the groups are
    // read from there.
    const QVariantList groups = content->property("sections").toList().value(1).toMap().value("groups").toList();
    ASSERT_FALSE(groups.isEmpty());
    EXPECT_EQ(groups.first().toMap().value("name").toString(), QStringLiteral("UTM / Analytics"));
}

TEST_F(SettingsScreenTest, ChoicesAreStoredAndReadBackByTheNextStart) {
    {
        auto page = screen();
        EXPECT_TRUE(page->hideNotes()) << "hidden while nothing is stored";
        // The value chosen is the opposite of the one in force while nothing is stored. Setting
        // true would not show that anything had been written.
        page->setHideNotes(false);
        EXPECT_FALSE(page->hideNotes());
        // Index 1 is the choice that MediaAutoDownloadPrefs later reads back as wifiAndMobile. The
        // saving gives no task to wait for, hence the settle() that follows.
        page->saveAutoDownload(1);
        settle();
        EXPECT_EQ(backend->calls, QStringList{"resume downloads"}) << "saving runs the deferred downloads";
        EXPECT_EQ(page->autoDownloadIndex(), 1);

        // The script tells the two dialogs apart by their title. The first call below asks for the
        // sending side and gets an answer; the second asks for the opening side and gets none.
        dialogs.setScript([](const DialogRequest& r) -> std::optional<QString> {
            if (r.title == QStringLiteral("When I send links with trackers")) return QStringLiteral("Always keep");
            return std::nullopt;  // the opening side's dialog is dismissed
        });
        test::runTask(page->showLinkTrackerDialog(true));
        test::runTask(page->showLinkTrackerDialog(false));
        // Two dialogs were shown but one message appeared: a dismissed dialog is not reported as
        // saved.
        EXPECT_EQ(root.snackBars().shown(), QStringList{"Saved: Always keep"});
    }
    // A restart: a fresh scope and page over the same stored preferences.
    core::ProviderScope restarted;
    SettingsScreen page(restarted, hostOf());
    EXPECT_FALSE(page.hideNotes());
    EXPECT_FALSE(restarted.read(hideNoteToSelfProvider)->state()) << "the chat list reads the same";
    EXPECT_EQ(page.autoDownloadIndex(), 1);
    EXPECT_EQ(chat::MediaAutoDownloadPrefs::read(), chat::MediaAutoDownloadNetwork::wifiAndMobile);
    // Guards the loop below: were the row missing, its subtitle check would never run and the test
    // would pass without having compared anything.
    bool found = false;
    for (const QVariant& section : page.sections())
        for (const QVariant& row : section.toMap().value("rows").toList())
            if (row.toMap().value("id") == QStringLiteral("autoDownload")) {
                found = true;
                EXPECT_EQ(row.toMap().value("subtitle").toString(), QStringLiteral("Wi\u2011Fi and mobile data"));
            }
    EXPECT_TRUE(found);
    EXPECT_EQ(test::runTask(LinkTrackerPreferences::getSenderPreference()), LinkTrackerPreference::keep);
    EXPECT_EQ(test::runTask(LinkTrackerPreferences::getRecipientPreference()), LinkTrackerPreference::strip)
        << "a dismissed dialog stores nothing";
}

TEST_F(SettingsScreenTest, SignOutWarnsOfTheOnlyKeyCopyThenRevokesSignsOutAndWipesTheKeys) {
    // A page below the settings is needed, since the finished sign-out leaves the first page of
    // the stack standing. At the end "home" alone must remain.
    navigator.push(QStringLiteral("home"));
    navigator.push(QStringLiteral("SettingsScreen"));
    struct Case {
        const char* name;
        std::optional<int> others;
        const char* middle;  // the one paragraph between the first and the last
    };
    // All three paragraphs are looked for in each text, and just the one for the case may be
    // there. With 0 other devices, for example, the "only copy" sentence must appear and the other
    // two must not.
    const QStringList middles{QStringLiteral("Your other devices are not affected"),
                              QStringLiteral("No other device is set up on your account, so this is the only copy"),
                              QStringLiteral("velm could not reach the server to check your other devices")};
    // An empty count makes countOtherDevices() throw. This is kept apart from 0, which is a
    // certain answer and leads to a different warning.
    for (const Case& c : {Case{"another device", 1, "Your other devices are not affected"},
                          Case{"this device only", 0, "No other device is set up on your account, so this is the only copy"},
                          Case{"registry unreadable", std::nullopt,
                               "velm could not reach the server to check your other devices"}}) {
        SCOPED_TRACE(c.name);
        backend->otherDevices = c.others;
        dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Cancel")); });
        auto page = screen();
        test::runTask(page->showSignOutDialog());
        ASSERT_FALSE(dialogs.asked().empty());
        const QString text = dialogs.asked().back().message;
        EXPECT_TRUE(text.startsWith(QStringLiteral("Signing out removes this device")));
        EXPECT_TRUE(text.endsWith(QStringLiteral("Your chats already on this device stay where they are.")));
        // An unknown count claims neither that other devices hold the key nor that none does.
        for (const QString& middle : middles)
            EXPECT_EQ(text.contains(middle), middle == QLatin1String(c.middle)) << middle.toStdString();
        // The list is not cleared between the rounds, so it also shows that none of the earlier
        // cancelled dialogs has started a step.
        EXPECT_TRUE(backend->device_->calls.isEmpty()) << "Cancel signs nobody out";
    }

    dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Sign Out")); });
    auto page = screen();
    test::runTask(page->showSignOutDialog());
    // The order carries the rule. The push token and the revoke need the server, so they come
    // while the session is open. The keys go last, after the sign-out. The fake has forgotten the
    // user by then, yet the last two steps still name u-1, so the page must read the id before it
    // signs out.
    EXPECT_EQ(backend->device_->calls, (QStringList{"clear push token", "list conversations u-1", "revoke device-1",
                                                    "sign out", "clear setup flag u-1", "clear keys u-1"}));
    EXPECT_EQ(navigator.routeNames(), QStringList{"home"}) << "back to the first page";
    EXPECT_TRUE(page->busyText().isEmpty());
    // The revoke got through, so nothing is noted down for the next sign-in.
    EXPECT_EQ(signed_out_device::unrevoked("u-1"), std::nullopt);
    EXPECT_FALSE(signed_out_device::onlyCopyWiped("u-1")) << "another device holds the key";
}

// With the server out of reach the sign-out still ends here, the user is told, and the next
// sign-in of the account finds what it owes the server and whether its key is gone for good.
TEST_F(SettingsScreenTest, ASignOutTheServerCannotHearEndsHereAndIsRememberedForTheNextSignIn) {
    struct Case {
        const char* name;
        std::optional<int> others;
        bool revokeThrows;  // else the registry answers false, as it does when it cannot reach the server
        bool onlyCopy;
        bool uncounted;
        bool keysStay = false;  // the key wipe fails: the revoke is owed all the same
    };
    navigator.push(QStringLiteral("home"));
    // Two things decide what is remembered: the count and whether the keys really went. A count of
    // 0 with the keys wiped means the only copy is gone; an unreadable count is noted as uncounted
    // instead; and with 0 but a failed wipe the only copy still exists, so onlyCopy is false. A
    // revoke that throws and one that answers false must lead to the same result.
    for (const Case& c : {Case{"another device", 1, true, false, false}, Case{"this device only", 0, true, true, false},
                          Case{"registry unreadable", std::nullopt, true, false, true},
                          Case{"another device, revoke answers false", 1, false, false, false},
                          Case{"registry unreadable, revoke answers false", std::nullopt, false, false, true},
                          Case{"the key wipe failing", 0, true, false, false, true}}) {
        SCOPED_TRACE(c.name);
        // These notes are stored outside the page and survive from one round to the next. They are
        // put back first, so that each expectation rests on this round's sign-out alone.
        signed_out_device::forgetUnrevoked("u-1");
        signed_out_device::forgetOnlyCopyWiped("u-1");
        signed_out_device::settleCount("u-1", 1);
        navigator.push(QStringLiteral("SettingsScreen"));
        // The sign-out of the round before emptied the id; without a user there would be nothing
        // to sign out.
        backend->userId = QStringLiteral("u-1");
        backend->otherDevices = c.others;
        backend->device_->calls.clear();
        // Two ways to fail: with this flag the revoke throws, without it the answer set on the
        // next line, false, comes back.
        backend->device_->revokeUnreachable = c.revokeThrows;
        backend->device_->revokeAnswer = false;
        backend->device_->throwClearKeys = c.keysStay;
        dialogs.setScript([](const DialogRequest&) { return std::optional<QString>(QStringLiteral("Sign Out")); });
        auto page = screen();
        test::runTask(page->showSignOutDialog());
        // Compared with a sign-out the server hears, one step is added: "keep session" comes after
        // the failed revoke and before the sign-out, while there is still a session to keep. The
        // list is the same in all six cases, the one with the failing key wipe included.
        EXPECT_EQ(backend->device_->calls,
                  (QStringList{"clear push token", "list conversations u-1", "revoke device-1", "keep session u-1",
                               "sign out", "clear setup flag u-1", "clear keys u-1"}))
            << "the session is kept for the revoke at the next start";
        EXPECT_EQ(navigator.routeNames(), QStringList{"home"});
        // When both the revoke and the key wipe fail, the keys left on the device are named first.
        // The warning that the key stays active must be part of either message.
        EXPECT_TRUE(root.snackBars().text().startsWith(
            c.keysStay ? QStringLiteral("Signed out, but velm could not remove your account's keys from this device.")
                       : QStringLiteral("Signed out. velm could not reach the server")))
            << root.snackBars().text().toStdString();
        EXPECT_TRUE(root.snackBars().text().contains(QStringLiteral("its key stays active")))
            << "the user is told that the key still receives messages";
        // The device id is stored under the account, so that the next sign-in of u-1 knows which
        // device it still has to revoke.
        EXPECT_EQ(signed_out_device::unrevoked("u-1"), std::optional<QString>("device-1"));
        EXPECT_EQ(signed_out_device::onlyCopyWiped("u-1"), c.onlyCopy);
        EXPECT_EQ(signed_out_device::copiesUncounted("u-1"), c.uncounted);
        EXPECT_EQ(signed_out_device::unrevoked("u-2"), std::nullopt) << "another account owes nothing";
    }
    backend->device_->revokeAnswer = true;
    backend->device_->throwClearKeys = false;
}

TEST_F(SettingsScreenTest, AccountDeletionFailsWithTheServersReasonAndWipesNothing) {
    struct Case {
        const char* name;
        std::optional<QString> userId;
        DeleteAccountAnswer answer;
        const char* shown;
    };
    // Without a session the prepared 200 is not used at all. Status 204 counts as a failure: with
    // a body its "error" is the reason shown, "busy", and without one the reason is "Unknown
    // error". The 403 is shown with both its status and its error text.
    const QList<Case> cases{
        {"no session", std::nullopt, {200, {}}, "Account deletion failed: Exception: Not authenticated"},
        {"204 without a body", "u-1", {204, {}}, "Account deletion failed: Exception: Unknown error"},
        {"204 with a reason", "u-1", {204, QJsonObject{{"error", "busy"}}}, "Account deletion failed: Exception: busy"},
        {"refused", "u-1", {403, QJsonObject{{"error", "You can only delete your own account"}}},
         "Account deletion failed: Exception: FunctionException(status: 403, error: You can only delete your own account)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->userId = c.userId;
        backend->deleteAnswer = c.answer;
        backend->device_->calls.clear();
        auto page = screen();
        test::runTask(page->performAccountDeletion());
        EXPECT_EQ(root.snackBars().text(), QString::fromUtf8(c.shown));
        EXPECT_FALSE(backend->device_->calls.contains("clear keys"));
        EXPECT_FALSE(backend->device_->calls.contains("sign out"));
        EXPECT_FALSE(backend->device_->calls.contains("reset database"));
        EXPECT_FALSE(backend->device_->calls.contains("remove media files"));
        // A failed attempt has to clear the busy text too, or the page would go on showing work
        // that has ended.
        EXPECT_TRUE(page->busyText().isEmpty());
    }
    // Compared exactly: neither lower case nor a leading blank is accepted. The word for clearing
    // all chats is less strict and may be typed in lower case.
    EXPECT_FALSE(SettingsScreen::deleteConfirmed(QStringLiteral("delete")));
    EXPECT_FALSE(SettingsScreen::deleteConfirmed(QStringLiteral(" DELETE")));
    EXPECT_TRUE(SettingsScreen::deleteConfirmed(QStringLiteral("DELETE")));
}

// Once the server has deleted the account, a failed local wipe must not leave the user
// signed in with the keys on disk: every step runs, then the failure is told.
TEST_F(SettingsScreenTest, AFailedLocalWipeAfterTheServerDeletedStillClearsTheKeysAndSignsOut) {
    navigator.push(QStringLiteral("home"));
    navigator.push(QStringLiteral("SettingsScreen"));
    backend->failReset = true;
    backend->device_->throwClearKeys = false;
    auto page = screen();
    test::runTask(page->performAccountDeletion());
    // The server is asked before any file, chat or key is removed, so a refusal leaves those in
    // place. The reset throws in the middle and the four steps after it still run. The account's
    // files are removed after the sign-out, under an id that the page must have read earlier.
    EXPECT_EQ(backend->device_->calls,
              (QStringList{"clear push token", "delete-account u-1", "list conversations u-1", "remove media files",
                           "reset database", "clear keys u-1", "clear setup flag u-1", "sign out",
                           "remove account files u-1"}));
    EXPECT_EQ(navigator.routeNames(), QStringList{"home"});
    // The message names what was left undone in the user's words: the failed database reset is
    // told as "chats".
    EXPECT_TRUE(root.snackBars().text().startsWith(QStringLiteral("Your account was deleted, but this device could not remove: chats")))
        << root.snackBars().text().toStdString();

    // Nothing failing: no message at all, the same steps.
    backend->failReset = false;
    backend->device_->calls.clear();
    // The text of the last message would still be the failure from the run above. Counting the
    // messages shown is what proves that no new one was added.
    const qsizetype before = root.snackBars().shown().size();
    // The run above signed the user out. Without this line the deletion would end early with "Not
    // authenticated".
    backend->userId = QStringLiteral("u-1");
    auto again = screen();
    test::runTask(again->performAccountDeletion());
    EXPECT_TRUE(backend->device_->calls.contains("sign out"));
    EXPECT_EQ(root.snackBars().shown().size(), before);

    // A sign-out that leaves the session open is told like any other step left undone.
    backend->userId = QStringLiteral("u-1");
    // The fake throws nothing here. The page has to notice that currentUserId() still answers u-1
    // after the sign-out and report it as "session".
    backend->signOutKeepsSession = true;
    auto third = screen();
    test::runTask(third->performAccountDeletion());
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Your account was deleted, but this device could not remove: session"));
}

TEST_F(SettingsScreenTest, ClearingAllChatsKeepsTheTickedKindsAndIsConfirmedByTheWord) {
    auto page = screen();
    // The word is taken from the page and not written here, so the test holds for whichever of the
    // confirmation words the page asks for.
    const QString word = page->confirmWord();
    EXPECT_TRUE(SettingsScreen::confirmationWords().contains(word));
    EXPECT_TRUE(page->wordConfirmed(word.toLower())) << "typed in lower case";
    EXPECT_FALSE(page->wordConfirmed(word + QLatin1Char(' ')));
    // Being one of the known words is not enough: it has to be the one this page asks for.
    for (const QString& other : SettingsScreen::confirmationWords()) {
        if (other != word) {
            EXPECT_FALSE(page->wordConfirmed(other));
        }
    }

    // Keeping text and links clears documents, media and voice notes.
    test::runTask(page->performClearAllMessages({int(chat::ClearCategory::text), int(chat::ClearCategory::links)}));
    // The page is given the kinds to keep and hands the backend the kinds to clear: text and links
    // go in, documents, media and voice come out.
    ASSERT_TRUE(backend->clearedWith);
    EXPECT_EQ(backend->clearedWith->categories(), (QList<chat::ClearCategory>{chat::ClearCategory::documents,
                                                                             chat::ClearCategory::media,
                                                                             chat::ClearCategory::voice}));
    // With no chat excluded the selection covers all chats; the test for excluded chats gets
    // allExcept from the same call.
    EXPECT_EQ(backend->selection->mode(), chat::ChatSelectionMode::all);
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Cleared 5 messages"));
    test::runTask(page->performDeleteAllChats());
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Deleted 2 chat(s)"));
    // The backend now throws, and the error's own text follows the fixed beginning of the message.
    // The busy text must be gone on this path as well.
    backend->failClear = true;
    test::runTask(page->performClearAllMessages({}));
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Failed to clear messages: No chat session"));
    EXPECT_TRUE(page->busyText().isEmpty());
}

// "Exclude chats…" picks chats with the chat picker; the clear then spares them, and a
// dismissed picker keeps the choice made before.
TEST_F(SettingsScreenTest, TheExcludedChatsArePickedAndSparedByTheClear) {
    const QString anna = QStringLiteral("a0000000-0000-4000-8000-00000000000a");
    const QString group = QStringLiteral("b0000000-0000-4000-8000-00000000000b");
    SettingsHost host = hostOf();
    // The ids are captured by value, since the page keeps the function and calls it later. The
    // rest of the host stays the fixture's, so the clear still ends in the fake backend.
    host.chatPickerServices = [anna, group]() {
        ForwardSheetServices s;
        s.conversations = [anna, group]() {
            // The picker is given the chat together with the name to show for it, so an id and a
            // type are enough here.
            chat::Chat a;
            a.id = anna;
            a.type = QStringLiteral("direct");
            chat::Chat g;
            g.id = group;
            g.type = QStringLiteral("group");
            return std::vector<std::pair<chat::Chat, QString>>{{a, QStringLiteral("Anna")}, {g, QStringLiteral("Klasse 7b")}};
        };
        s.currentUserId = []() { return std::optional<QString>(QStringLiteral("u-1")); };
        return s;
    };
    SettingsScreen page(scope, host);
    page.activate(QStringLiteral("clearAll"));
    EXPECT_EQ(page.excludedText(), QStringLiteral("None \u2014 applies to all chats"));

    // Not awaited at once: the task runs until the picker is open and then waits for the user. The
    // test plays the user with toggle() and done(), and only then lets the task run to its end.
    auto picking = page.pickExcludedChats();
    ASSERT_TRUE(page.chatPicker().isOpen());
    EXPECT_EQ(page.chatPicker().title(), QStringLiteral("Exclude these chats"));
    page.chatPicker().toggle(group);
    page.chatPicker().done();
    // A task can be moved but not copied, so it is handed over to runTask() and the variable is
    // free for the second round.
    test::runTask(std::move(picking));
    EXPECT_EQ(page.excludedText(), QStringLiteral("1 chat(s) excluded"));

    picking = page.pickExcludedChats();
    EXPECT_EQ(page.chatPicker().selected(), (QStringList{group})) << "the excluded chats come ticked";
    // Closing without a choice is not the same as choosing nothing: the exclusion from the first
    // round has to stay.
    page.chatPicker().cancel();
    test::runTask(std::move(picking));
    EXPECT_EQ(page.excludedChats(), (QStringList{group}));

    // An empty list means that no kind is kept. The excluded chats are not passed in here; the
    // page adds them from the choice made above.
    test::runTask(page.performClearAllMessages({}));
    ASSERT_TRUE(backend->selection);
    EXPECT_EQ(backend->selection->mode(), chat::ChatSelectionMode::allExcept);
    EXPECT_EQ(backend->selection->chatIds(), (QStringList{group}));
    // Both directions are asked, because a selection that included nothing would also spare the
    // group.
    EXPECT_FALSE(backend->selection->includes(group));
    EXPECT_TRUE(backend->selection->includes(anna));
}

TEST_F(SettingsScreenTest, SupportChatOpensWithTheSupportAccountOrSaysItIsUnavailable) {
    auto page = screen();
    test::runTask(page->openSupportChat());
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Support is unavailable right now"));
    EXPECT_TRUE(navigator.routeNames().isEmpty());
    // The same page is used again: the failed attempt before must not stop a later one once the
    // backend knows the support account.
    backend->support = QStringLiteral("support-id");
    test::runTask(page->openSupportChat());
    // An assertion that ends the test on failure, since the last route is read right after it and
    // there might be none.
    ASSERT_EQ(navigator.routeNames(), QStringList{"chat"});
    EXPECT_EQ(navigator.routes().back().arguments.value("peerUserId").toString(), QStringLiteral("support-id"));
    EXPECT_EQ(navigator.routes().back().arguments.value("displayName").toString(), QStringLiteral("Support"));
}

TEST_F(SettingsScreenTest, SentBubblePresetsGiveTheirColoursAndAreRemembered) {
    using namespace OutgoingBubblePresets;
    // Names are compared with their case, so "Teal" is as unknown as any other word and gets the
    // label of the default. "default" itself is stored as nothing, which is why normalizeStored()
    // answers none for it.
    EXPECT_EQ(labelFor(QStringLiteral("Teal")), QStringLiteral("App default"));
    EXPECT_EQ(normalizeStored(QStringLiteral("Teal")), std::nullopt);
    EXPECT_EQ(normalizeStored(QStringLiteral("default")), std::nullopt);
    EXPECT_EQ(normalizeStored(QStringLiteral("ocean")), QStringLiteral("ocean"));
    // The second argument says whether the theme is dark. Teal has a different bubble colour for
    // each theme, with white text on both.
    EXPECT_EQ(pair(QStringLiteral("teal"), false), (OutgoingBubblePair{QColor(0xFF0F766E), QColor(Qt::white)}));
    EXPECT_EQ(pair(QStringLiteral("teal"), true), (OutgoingBubblePair{QColor(0xFF14B8A6), QColor(Qt::white)}));
    // No pair means that the preset sets no colours of its own; the default and an empty name both
    // end here.
    EXPECT_EQ(pair(QStringLiteral("default"), false), std::nullopt);
    EXPECT_EQ(pair(QString(), true), std::nullopt);
    // The dot for seen messages has two colours: teal and forest share one, while the other
    // presets, the default and no preset at all share the other.
    for (const char* name : {"indigo", "slate", "ocean", "plum", "default"})
        EXPECT_EQ(OutgoingBubblePresets::seenDotColor(QString::fromLatin1(name)), QColor(0xFF4AB54B)) << name;
    EXPECT_EQ(OutgoingBubblePresets::seenDotColor(std::nullopt), QColor(0xFF4AB54B));
    EXPECT_EQ(OutgoingBubblePresets::seenDotColor(QStringLiteral("teal")), QColor(0xFF7DD3FC));
    EXPECT_EQ(OutgoingBubblePresets::seenDotColor(QStringLiteral("forest")), QColor(0xFF7DD3FC));

    auto page = screen();
    const QString key = accountKey(kPreferenceKey);
    // One call has to reach the stored value, the page and the notifier in the scope; the three
    // checks that follow read them one by one.
    page->applyBubblePreset(QStringLiteral("ocean"));
    EXPECT_EQ(platform::Preferences::instance().getString(key), QStringLiteral("ocean"));
    EXPECT_EQ(page->bubblePreset(), QStringLiteral("ocean"));
    EXPECT_EQ(scope.read(outgoingBubblePresetNotifierProvider)->state(), QStringLiteral("ocean"))
        << "every sent bubble reads the same notifier";
    page->applyBubblePreset(QStringLiteral("default"));
    // Choosing the default removes the entry and does not write the word "default", so going back
    // leaves the same state as never having chosen.
    EXPECT_EQ(platform::Preferences::instance().getString(key), std::nullopt);
    // Written past the page, which would not store such a name. A new notifier is needed to see
    // the effect, because this is about what is read from the preferences at the start.
    platform::Preferences::instance().setString(key, QStringLiteral("Teal"));
    OutgoingBubblePresetNotifier fresh;
    EXPECT_EQ(fresh.state(), std::nullopt) << "a stored name outside the catalogue is the theme's colours";
}


TEST_F(SettingsScreenTest, BlockedUsersShowWhatEachBlockCoversAndUnblock) {
    auto blocked = std::make_shared<FakeBlockedBackend>();
    blocked->blocks = {{"b-1", chat::BlockScope::all}, {"b-2", chat::BlockScope::callsOnly},
                       {"b-3", chat::BlockScope::messagesOnly}};
    // The profile of b-2 has a display name of blanks, b-1 has a proper one and b-3 has no
    // profile. Each leads to a different title.
    blocked->profileRows = QJsonArray{QJsonObject{{"id", "b-2"}, {"username", "ann"}, {"display_name", "   "}},
                                      QJsonObject{{"id", "b-1"}, {"username", "bo"}, {"display_name", "Bo Berg"}}};
    BlockedUsersScreen page(blocked, [this]() -> SnackBarHost& { return root.snackBars(); });
    // The page counts as loading from the moment it is built, before load() is called, so an empty
    // list is not shown as "nobody blocked" first.
    EXPECT_TRUE(page.loading());
    test::runTask(page.load());
    EXPECT_FALSE(page.loading());
    QStringList lines;
    for (const QVariant& row : page.rows())
        lines << row.toMap().value("title").toString() + " | " + row.toMap().value("subtitle").toString();
    // Where the handle already serves as the title it is not repeated below: "@ann" has just
    // "Calls only", while "Bo Berg" has "@bo" before what the block covers.
    EXPECT_EQ(lines, (QStringList{"@ann | Calls only", "Bo Berg | @bo \u00b7 Messages and calls",
                                  "Unknown user | Messages only"}))
        << "blanks are no name; a block without a profile comes last";

    // Two quick taps send one unblock; a refused one keeps the row.
    blocked->refuse = true;
    // The gate holds the first request open, so the second tap surely falls into the time when it
    // is still running.
    blocked->gate = std::make_shared<core::Completer<void>>();
    // The first call marks the row as unblocking, and the second must stop at that mark. The fake
    // notes each request before it waits, so a second one could not go unseen.
    page.unblockUser(QStringLiteral("b-3"));
    page.unblockUser(QStringLiteral("b-3"));
    EXPECT_TRUE(page.rows().at(2).toMap().value("unblocking").toBool()) << "a spinner in place of the button";
    // The gate is removed before it is completed: the waiting request is released, and the
    // unblocks further down no longer find a gate to wait for.
    std::exchange(blocked->gate, nullptr)->complete();
    settle();
    EXPECT_EQ(blocked->unblocked, QStringList{"b-3"});
    // The refused request leaves all three rows in place, which the next round relies on to
    // unblock each of them in turn.
    EXPECT_EQ(page.rows().size(), 3);
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Could not unblock, try again"));
    blocked->refuse = false;
    for (const char* id : {"b-1", "b-2", "b-3"}) test::runTask(page.unblock(QString::fromLatin1(id)));
    // No load() has run in between, so the rows were taken out by the page itself after each
    // accepted unblock.
    EXPECT_TRUE(page.rows().isEmpty()) << "the last unblock empties the list at once";
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Unblocked"));

    // The error ends up as text on the page and does not leave load(), so the awaited task ends
    // normally here.
    blocked->failLoad = true;
    test::runTask(page.load());
    EXPECT_EQ(page.errorText(), QStringLiteral("Could not load blocked users:\nSocketFailure: offline"));
}


// Draws the settings page (with its colour dialog) and the blocked users page in both
// themes; with VELM_SCREENSHOT_DIR set the pictures are written there.
TEST_F(SettingsScreenTest, ScreenshotsInBothThemes) {
    // Without the variable the pages are still drawn and grabbed, so empty pictures and warnings
    // fail the test on any machine; just the writing of files is left out.
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    auto blocked = std::make_shared<FakeBlockedBackend>();
    blocked->blocks = {{"b-1", chat::BlockScope::all}, {"b-2", chat::BlockScope::callsOnly}};
    blocked->profileRows = QJsonArray{QJsonObject{{"id", "b-1"}, {"username", "bo"}, {"display_name", "Bo Berg"}},
                                      QJsonObject{{"id", "b-2"}, {"username", "ann"}, {"display_name", QJsonValue()}}};
    const auto save = [&out](QQuickWindow& window, const QString& name) {
        // Each grab draws a frame and the events after it let late changes arrive, such as a
        // picture that finishes loading. The image that counts is taken after three such rounds.
        for (int frame = 0; frame < 3; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
        const QImage image = window.grabWindow();
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        if (out.isEmpty()) return;
        QDir().mkpath(out);
        EXPECT_TRUE(image.save(QDir(out).filePath(name))) << name.toStdString();
    };
    // Ann's picture is on this device: the profile card and the editor draw it.
    test::TempDir folders;
    // A plain field with a darker square in the middle, from 24 up to 71 in both directions, so it
    // is easy to see in the pictures whether the portrait is centred and how it is cropped.
    QImage portrait(96, 96, QImage::Format_RGB32);
    portrait.fill(QColor("#E9C46A"));
    for (int y = 24; y < 72; ++y)
        for (int x = 24; x < 72; ++x) portrait.setPixelColor(x, y, QColor("#264653"));
    QByteArray portraitBytes;
    // The portrait is encoded in memory, because the cache takes the bytes of the picture together
    // with its address.
    QBuffer portraitBuffer(&portraitBytes);
    portraitBuffer.open(QIODevice::WriteOnly);
    portrait.save(&portraitBuffer, "JPEG");
    AvatarCache::shared().store(QStringLiteral("u-1"), QStringLiteral("http://h/avatars/u-1/avatar_1.jpg"), portraitBytes);
    // The avatar sources and the shared cache belong to the whole process, not to the fixture.
    // Both are undone at the end, so that a later test does not find Ann's portrait.
    setAvatarSources(liveUserAvatarSources());
    const QString picked = QDir(folders.path()).filePath(QStringLiteral("picked.png"));
    // Wider than it is high, unlike the portrait, so the editor's picture also shows how an image
    // that is not square is fitted.
    QImage pickedImage(120, 90, QImage::Format_RGB32);
    pickedImage.fill(QColor("#2A9D8F"));
    pickedImage.save(picked);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        // The colours are set directly and do not come from the theme notifier, so nothing is
        // stored and both rounds use the same fixture. Declared outside the blocks below, they
        // outlive each view that is bound to them.
        ThemeColors colors;
        colors.setDark(dark);
        {
            auto page = screen();
            QQmlEngine engine;
            QQuickWindow window;
            auto view = test::showThemedScreen(
                engine, window, test::themedScreenFrame("SettingsScreen", "model"),
                {{"model", QVariant::fromValue<QObject*>(page.get())}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(520, 1180));
            ASSERT_TRUE(view);
            save(window, QStringLiteral("settings") + suffix);
            // The dialogs open and close as far as the test steps their transitions.
            test::SteppedAnimations animations;
            // The dialogs are opened by calling the method on the object, without a click on their
            // row. The opening is stepped by 400 and the closing by 300, so that one dialog has
            // left before the next is drawn.
            for (const char* name : {"themeDialog", "autoDownloadDialog"}) {
                auto* choices = view->findChild<QObject*>(QString::fromLatin1(name));
                ASSERT_NE(choices, nullptr) << name;
                QMetaObject::invokeMethod(choices, "open");
                animations.advance(400);
                save(window, (std::strcmp(name, "themeDialog") == 0 ? QStringLiteral("settings-theme")
                                                                     : QStringLiteral("settings-auto-download")) +
                                 suffix);
                QMetaObject::invokeMethod(choices, "close");
                animations.advance(300);
            }
            page->setSearching(true);
            page->setSearchText(QStringLiteral("wifi"));
            save(window, QStringLiteral("settings-search") + suffix);
            // Search has to end before the dialogs that follow are opened, otherwise their
            // pictures would show the filtered list behind them.
            page->setSearching(false);
            auto* dialog = view->findChild<QObject*>(QStringLiteral("bubbleDialog"));
            ASSERT_NE(dialog, nullptr);
            // Set on the dialog itself before it opens, so the picture shows a chosen colour
            // without a preset being applied through the page.
            dialog->setProperty("selection", QStringLiteral("teal"));
            QMetaObject::invokeMethod(dialog, "open");
            animations.advance(400);
            save(window, QStringLiteral("settings-bubble-color") + suffix);
            QMetaObject::invokeMethod(dialog, "close");
            animations.advance(300);
            auto* clearAll = view->findChild<QObject*>(QStringLiteral("clearAllDialog"));
            ASSERT_NE(clearAll, nullptr);
            QMetaObject::invokeMethod(clearAll, "open");
            animations.advance(400);
            save(window, QStringLiteral("settings-clear-all") + suffix);
            QMetaObject::invokeMethod(clearAll, "close");
            animations.advance(300);
            auto* removal = view->findChild<QObject*>(QStringLiteral("deleteAccountDialog"));
            ASSERT_NE(removal, nullptr);
            QMetaObject::invokeMethod(removal, "open");
            animations.advance(400);
            save(window, QStringLiteral("settings-delete-account") + suffix);
            QMetaObject::invokeMethod(removal, "close");
            animations.advance(300);
            // The view goes first, while the page, the colours and the stepped animations still
            // exist. Left to the end of the block, the animations, declared after it, would be
            // gone before it.
            view.reset();
        }
        {
            BlockedUsersScreen page(blocked, [this]() -> SnackBarHost& { return root.snackBars(); });
            // Loaded before the view is made, so the picture shows the two rows and not the
            // loading state.
            test::runTask(page.load());
            QQmlEngine engine;
            QQuickWindow window;
            auto view = test::showThemedScreen(
                engine, window, test::themedScreenFrame("BlockedUsersScreen", "model"),
                {{"model", QVariant::fromValue<QObject*>(&page)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(520, 400));
            ASSERT_TRUE(view);
            save(window, QStringLiteral("blocked-users") + suffix);
            view.reset();
        }
        {
            ProfileEditScreen page(scope, hostOf(), std::make_shared<ShownProfileBackend>());
            // Waits until the address of the portrait is known; the picture itself then comes from
            // the cache filled above.
            test::runTask(page.loadUserData());
            QQmlEngine engine;
            QQuickWindow window;
            auto view = test::showThemedScreen(
                engine, window, test::themedScreenFrame("ProfileEditScreen", "model"),
                {{"model", QVariant::fromValue<QObject*>(&page)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
                QSize(520, 560));
            ASSERT_TRUE(view);
            save(window, QStringLiteral("profile-edit") + suffix);
            test::SteppedAnimations animations;
            page.pickImage();
            animations.advance(400);
            save(window, QStringLiteral("profile-edit-picker") + suffix);
            page.closePicker();
            animations.advance(300);
            // Hands the file over as if it had been chosen, so the editor shows the new picture
            // without a choice being made in the picker.
            page.setPickedImage(picked);
            save(window, QStringLiteral("profile-edit-picked") + suffix);
            view.reset();
        }
    }
    setAvatarSources(nullptr);
    AvatarCache::shared().removeCachedAvatar(QStringLiteral("u-1"));
    // Read after both themes and with all the views gone, so one check covers the drawing and the
    // taking apart of all three pages.
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The link-tracking information drawn: the shield and the title in the primary colour over
// four bordered boxes, the warnings' box in the error colour.
TEST(LinkTrackingInfoView, TheShieldAndTheFourBoxesAreDrawnInTheirColours) {
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    // This test does not use the fixture, so it needs its own capture and has to end it itself.
    test::QtWarningCapture warnings;
    warnings.install();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        Navigator navigator;
        DialogService dialogs(navigator);
        // Built from the program's own list of stripped parameters. The dialog request below takes
        // its address, so it is declared before the view and stays alive for as long as the dialog
        // is open.
        LinkTrackingInfo info(getTrackingParamsGroupedForDisplay());
        QQmlEngine engine;
        QQuickWindow window;
        // The dialog view stands alone in a small frame, bound to this round's dialog service, so
        // no settings page is needed to show it.
        auto view = test::showThemedScreen(
            engine, window,
            "import QtQuick\n"
            "Rectangle {\n"
            "    id: frame\n"
            "    required property QtObject dialogs\n"
            "    required property QtObject colors\n"
            "    color: colors.background\n"
            "    DialogView { dialogs: frame.dialogs; colors: frame.colors; anchors.centerIn: parent }\n"
            "}\n",
            {{"dialogs", QVariant::fromValue<QObject*>(&dialogs)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(520, 900));
        ASSERT_TRUE(view);
        test::SteppedAnimations animations;
        // The question stays open until it is answered further down, and the task is held here
        // meanwhile so that the drawn dialog can be examined. The kind "link_tracking_info"
        // together with the content object makes it the drawn information and not plain text.
        test::PendingTask<std::optional<QString>> asking(
            dialogs.ask(DialogRequest{QStringLiteral("Link tracking & privacy"), info.plainText(), {QStringLiteral("Close")},
                                      true, QStringLiteral("link_tracking_info"), {}, {}, &info}));
        animations.advance(400);
        // A few frames are drawn first, so that sizes and positions have settled before they are
        // read.
        for (int frame = 0; frame < 3; ++frame) window.grabWindow();
        auto* shield = view->findChild<QQuickItem*>(QStringLiteral("linkTrackingShield"));
        ASSERT_NE(shield, nullptr);
        EXPECT_TRUE(shield->isVisible());
        EXPECT_EQ(shield->property("size").toInt(), 40);
        EXPECT_EQ(shield->property("tint").value<QColor>(), colors.primary());
        // The boxes, top to bottom (a repeater's items lie in the item tree only).
        QList<QQuickItem*> boxes;
        // A lambda cannot call itself by its own name, hence the std::function. Captured by
        // reference, it must not be used outside this block.
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
            if (item->objectName() == QStringLiteral("linkTrackingBox")) boxes << item;
            for (QQuickItem* child : item->childItems()) collect(child);
        };
        collect(window.contentItem());
        // The tree order need not be the order on the screen, so the boxes are sorted. y() is
        // measured from the parent, which is enough for boxes that stand in the same column.
        std::sort(boxes.begin(), boxes.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
        QList<QColor> borders;
        for (QQuickItem* box : boxes) {
            EXPECT_EQ(box->property("radius").toReal(), 8);
            // The border is an object of its own inside the item, so its colour is read in two
            // steps.
            borders << box->property("border").value<QObject*>()->property("color").value<QColor>();
        }
        // Ends the test here if a box is missing or extra, before the colours are compared one by
        // one.
        ASSERT_EQ(borders.size(), 4);
        QColor primary = colors.primary(), error = colors.error();
        // The borders are the theme's colours at 0.3 opacity. QColor compares the alpha too, so a
        // border in the right hue but fully opaque would fail.
        primary.setAlphaF(0.3f);
        error.setAlphaF(0.3f);
        EXPECT_EQ(borders, (QList<QColor>{primary, primary, primary, error}));
        const QImage image = window.grabWindow();
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            EXPECT_TRUE(image.save(QDir(out).filePath(dark ? "link-tracking-info-dark.png" : "link-tracking-info-light.png")));
        }
        // The answer completes the question asked above. The closing transition is stepped before
        // the wait, which must then find the task finished; the view and the dialog service are
        // destroyed at the end of the round.
        dialogs.answer(dialogs.currentHandle(), QStringLiteral("Close"));
        animations.advance(300);
        ASSERT_TRUE(asking.wait());
    }
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    warnings.restore();
}

}  // namespace
