// The chat list's view over a real session: rows drawn from the database, a tap that opens
// the chat, and no warning. With VELM_SCREENSHOT_DIR set it also writes the list in the
// light and the dark theme there (scripts/screenshots-chat-list runs it under Xvfb).
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"
#include "velm_rodavuz/screens/conversations/conversation_list_model.h"
#include "velm_rodavuz/screens/conversations/shown_conversation_rows.h"

#include "velm_chat/services/network/network_health.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/theme/outgoing_bubble_presets.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"
#include "velm_rodavuz/widgets/user_avatar.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/support/stepped_animations.h"
#include "tests/velm_rodavuz/support/read_qml_files.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "tests/support/event_wait.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_chat/services/media/fake_audio_engine.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "core/async.h"
#include "velm_chat/providers/audio_playback_provider.h"
#include "velm_chat/services/media/voice_message_manager.h"

#include <QAccessible>
#include <QBuffer>
#include <QPainter>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kOwnerA;
using test::testId;

namespace {

const QString kGroupPicture = QStringLiteral("http://127.0.0.1:9/storage/v1/object/public/avatars/groups/c2/avatar_1.jpg");

// A small picture: a sun over green hills.
QByteArray smallPicture() {
    QImage image(144, 144, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(image.rect(), QColor("#8EC5FC"));
    p.setBrush(QColor("#FFD166"));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(98, 46), 22, 22);
    p.setBrush(QColor("#2A9D8F"));
    p.drawEllipse(QPointF(40, 150), 80, 60);
    p.setBrush(QColor("#57CC99"));
    p.drawEllipse(QPointF(120, 160), 80, 62);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

// The sky of that picture, as drawn.
bool isSky(const QColor& c) {
    return std::abs(c.red() - 0x8E) < 12 && std::abs(c.green() - 0xC5) < 12 && std::abs(c.blue() - 0xFC) < 12;
}

// The list inside a themed frame, as the home screen places it.
const QByteArray kFrame = test::themedScreenFrame("ChatListScreen", "screenState");

class ChatListViewTest : public test::ProviderTest {
protected:
    ChatListViewTest() {
        qtWarnings.install();
        qtWarnings.clear();
        // The list draws the notes chat; hiding it is the settings page's switch.
        scope.overrideWith(hideNoteToSelfProvider,
                           [](const core::ProviderRef&) { return std::make_shared<HideNoteToSelfNotifier>(false); });
        struct Person {
            int n;
            const char* username;
            const char* name;
        };
        const QList<Person> people{{1, "ben", "Ben Aydin"}, {2, "cem", "Cem Yilmaz"}, {3, "dana", "Dana Roth"},
                                   {4, "eli", "Eli Novak"}};
        for (const Person& p : people)
            db().upsertUser(chat::UsersCompanion::insert(testId('u', p.n), p.username, p.name, "system"));
        // Ben's picture is on this device; nobody else's is. The program's sources read it.
        setAvatarSources(liveUserAvatarSources());
        AvatarCache::shared().store(testId('u', 1), QStringLiteral("http://127.0.0.1:9/avatars/ben.jpg"), smallPicture());
        addChat(ChatDbFixture::direct(kOwnerA, kOwnerA), 3 * 24 * 60, "Shopping: milk, chalk, glue");
        auto pinned = ChatDbFixture::direct(testId('c', 1), testId('u', 1));
        pinned.isPinned = true;
        pinned.unreadCount = 2;
        addChat(pinned, 12, "Can you pick up Mia at three?");
        auto group = chat::ChatsCompanion::insert(testId('c', 2), "group", chat::idListJson({testId('u', 2), testId('u', 3)}),
                                                  "{}", "[]", "{}");
        group.name = QStringLiteral("Klasse 7b parents");
        // The group's picture is in the avatar cache already, as the URL it has now.
        group.avatarUrl = kGroupPicture;
        AvatarCache::shared().store(GroupAvatarLoader::groupAvatarCacheKey(testId('c', 2)), kGroupPicture, smallPicture());
        group.lastMessageSenderId = testId('u', 3);
        group.unreadCount = 128;
        addChat(group, 40, "Trip money is due Friday @[" + testId('u', 2) + "]");
        auto muted = ChatDbFixture::direct(testId('c', 3), testId('u', 2));
        muted.isMuted = true;
        muted.lastMessageSenderId = kOwnerA;
        muted.lastMessageStatus = QStringLiteral("read");
        addChat(muted, 5 * 60, "Thanks, see you tomorrow");
        auto viewOnce = ChatDbFixture::direct(testId('c', 4), testId('u', 4));
        viewOnce.lastMessageSenderId = kOwnerA;
        viewOnce.lastMessageStatus = QStringLiteral("delivered");
        addChat(viewOnce, 2 * 24 * 60, QStringLiteral("photo\uE000"));
        auto choir = chat::ChatsCompanion::insert(testId('c', 5), "group", chat::idListJson({testId('u', 4)}), "{}", "[]",
                                                  "{}");
        choir.name = QStringLiteral("School choir");
        addChat(choir, 3 * 24 * 60 + 30, "Rehearsal moved to Thursday");
        db().notifyTablesChanged();
        settle();
    }
    ~ChatListViewTest() override {
        AvatarCache::shared().removeCachedAvatar(testId('u', 1));
        setAvatarSources(nullptr);
        qtWarnings.restore();
    }

    void addChat(chat::ChatsCompanion c, qint64 minutesAgo, const QString& text) {
        c.lastMessageAt = core::DateTime::now().addSeconds(-minutesAgo * 60);
        c.lastMessageText = text;
        db().createChat(c);
    }

    // People 10 onwards, each with a one-to-one chat whose last note is an hour older than the
    // one before, after the fixture's chats.
    void addPeopleChats(int count, const std::function<void(chat::ChatsCompanion&, int n)>& adjust = {}) {
        for (int n = 10; n < 10 + count; ++n) {
            const QString peer = testId('u', n);
            db().upsertUser(chat::UsersCompanion::insert(peer, QStringLiteral("person_%1").arg(n),
                                                         QStringLiteral("Person %1").arg(n), "system"));
            auto c = ChatDbFixture::direct(testId('c', n), peer);
            if (adjust) adjust(c, n);
            addChat(c, 4 * 24 * 60 + (n - 10) * 60, QStringLiteral("note %1").arg(n));
        }
        db().notifyTablesChanged();
        settle();
    }
    static QObject* listIn(QObject& view) { return view.findChild<QObject*>(QStringLiteral("conversationList")); }

    // The list in a window of the phone pane's size, in the light or the dark theme.
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors,
                                  ChatListScreenState& state) {
        std::unique_ptr<QObject> object = test::showThemedScreen(
            engine, window, kFrame,
            {{"screenState", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
            QSize(450, 640));
        if (!object) return object;
        // Two frames: the list lays its rows out in the first one's polish.
        for (int frame = 0; frame < 2; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
        return object;
    }

    // Walks the visual tree: the list's rows are its items, not its QObject children.
    static QQuickItem* buttonNamed(QQuickItem* root, const QString& name) {
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            if (item->inherits("QQuickMouseArea")) {
                QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item);
                if (a11y && a11y->text(QAccessible::Name) == name) return item;
            }
            if (QQuickItem* found = buttonNamed(item, name)) return found;
        }
        return nullptr;
    }
    // The visual tree again: the app bar is the page's header, not one of its QObject children.
    static QQuickItem* itemNamed(QQuickItem* root, const QString& objectName) {
        for (QQuickItem* item : root->childItems()) {
            if (item->objectName() == objectName) return item;
            if (QQuickItem* found = itemNamed(item, objectName)) return found;
        }
        return nullptr;
    }
    static QQuickItem* buttonNamed(QQuickWindow& window, const QString& name) {
        return buttonNamed(window.contentItem(), name);
    }

    Navigator navigator;
    test::QtWarningCapture qtWarnings;
};

TEST_F(ChatListViewTest, DrawsTheRowsAndATapOpensTheChat) {
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);

    QQuickItem* ben = buttonNamed(window, QStringLiteral("Ben Aydin"));
    ASSERT_NE(ben, nullptr) << "the row of a one-to-one chat is named after the peer";
    ASSERT_NE(buttonNamed(window, QStringLiteral("Klasse 7b parents")), nullptr);
    ASSERT_NE(buttonNamed(window, QStringLiteral("my notes")), nullptr);
    // A group with its picture cached shows it; one without a picture its initial.
    ASSERT_NE(state.model().groupAvatar(testId('c', 2)), nullptr);
    EXPECT_EQ(state.model().groupAvatar(testId('c', 2))->display(), "picture");
    EXPECT_EQ(state.model().groupAvatar(testId('c', 5))->display(), "initials");
    // The picture is drawn in its circle (decoded off the GUI thread, so it may take a moment).
    QQuickItem* groupAvatar = buttonNamed(window, QStringLiteral("Avatar of Klasse 7b parents"));
    ASSERT_NE(groupAvatar, nullptr);
    const QPoint centre = groupAvatar->mapToScene(QPointF(groupAvatar->width() / 2, groupAvatar->height() / 2)).toPoint();
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return isSky(window.grabWindow().pixelColor(centre));
        },
        3000))
        << "the sky of the group's picture at the avatar's centre";
    EXPECT_EQ(state.model().groupAvatar(testId('c', 1)), nullptr) << "a one-to-one row has none";
    // A person whose picture this device holds shows it; one without it the initial.
    ASSERT_NE(state.model().userAvatar(testId('c', 1)), nullptr);
    EXPECT_TRUE(state.model().userAvatar(testId('c', 1))->showsPicture());
    ASSERT_NE(state.model().userAvatar(testId('c', 3)), nullptr);
    EXPECT_FALSE(state.model().userAvatar(testId('c', 3))->showsPicture());
    EXPECT_EQ(state.model().userAvatar(testId('c', 2)), nullptr) << "a group row has none";
    QQuickItem* benAvatar = buttonNamed(window, QStringLiteral("Avatar of Ben Aydin"));
    ASSERT_NE(benAvatar, nullptr);
    const QPoint benCentre = benAvatar->mapToScene(QPointF(benAvatar->width() / 2, benAvatar->height() / 2)).toPoint();
    EXPECT_TRUE(test::waitUntil([&] { return isSky(window.grabWindow().pixelColor(benCentre)); }, 3000))
        << "the sky of Ben's picture at his avatar's centre";

    QTest::mouseClick(&window, Qt::LeftButton, {}, ben->mapToScene(QPointF(ben->width() / 2, ben->height() / 2)).toPoint());
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], testId('c', 1));

    // A filter that hides every row leaves the named gap instead.
    state.cycleConversationFilter();
    state.cycleConversationFilter();
    QCoreApplication::processEvents();
    // The list draws only the rows left (a row that left it waits in the view's pool).
    QStringList drawn;
    for (int i = 0; i < state.shownRows().rowCount(); ++i)
        drawn << state.shownRows().index(i, 0).data(ConversationListModel::TitleRole).toString();
    EXPECT_FALSE(drawn.contains(QStringLiteral("Klasse 7b parents")));
    EXPECT_TRUE(drawn.contains(QStringLiteral("Ben Aydin")));
    EXPECT_NE(buttonNamed(window, QStringLiteral("Ben Aydin")), nullptr);
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The app bar's menu is made at its first open, opens under its button and its entries
// lead to their pages; it opens again after it closed.
TEST_F(ChatListViewTest, TheAppBarMenuOpensAtItsFirstTapAndItsEntriesLeadToTheirPages) {
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    navigator.push(QStringLiteral("home"));
    // Buttons, not mouse areas: found by their accessible name or their text.
    const std::function<QQuickItem*(QQuickItem*, const QString&)> controlNamed = [&](QQuickItem* root,
                                                                                      const QString& name) -> QQuickItem* {
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            if (item->inherits("QQuickAbstractButton")) {
                QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(item);
                if (item->property("text").toString() == name || (a11y && a11y->text(QAccessible::Name) == name))
                    return item;
            }
            if (QQuickItem* found = controlNamed(item, name)) return found;
        }
        return nullptr;
    };
    const auto tap = [&](QQuickItem* item) {
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    QQuickItem* more = controlNamed(window.contentItem(), QStringLiteral("More options"));
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(controlNamed(window.contentItem(), QStringLiteral("Link a device")), nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tap(more);
        QQuickItem* entry = nullptr;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                window.grabWindow();
                entry = controlNamed(window.contentItem(), QStringLiteral("Link a device"));
                return entry != nullptr && entry->property("height").toReal() > 0;
            },
            3000));
        for (const char* name : {"New group", "Invite friends", "Settings"})
            EXPECT_NE(controlNamed(window.contentItem(), QLatin1String(name)), nullptr) << name;
        EXPECT_GE(entry->mapToScene(QPointF(0, 0)).y(), more->mapToScene(QPointF(0, more->height())).y() - 1)
            << "the menu opens under its button";
        tap(entry);
        ASSERT_EQ(navigator.currentName(), QStringLiteral("LinkedDevicesScreen"));
        navigator.pop();
        ASSERT_TRUE(test::waitUntil(
            [&] {
                window.grabWindow();
                return controlNamed(window.contentItem(), QStringLiteral("Link a device")) == nullptr;
            },
            3000));
    }
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The avatar sheet, and its "Forward" and "Set nickname" over it, are made at their first
// open, their files read only then (so are the app bar menu's and the row sheets'), and each
// opens in the window; closed by their models or by the dialog's own cancel, they go.
TEST_F(ChatListViewTest, TheAvatarSheetAndItsForwardAndNicknameViewsOpenAtTheirFirstUse) {
    SnackBarHost snacks;
    ChatListSources sources;
    sources.snackBars = [&snacks] { return &snacks; };
    ChatListScreenState state(scope, navigator, {}, sources);
    ThemeColors colors;
    QQmlEngine engine;
    test::ReadQmlFiles read(engine);
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    ASSERT_NE(state.personActions(), nullptr);
    for (const char* name : {"avatarActionsSheet", "forwardSheet", "nicknameDialog"})
        EXPECT_EQ(view->findChild<QObject*>(QLatin1String(name)), nullptr) << name << " is made at its first open";
    for (const char* file : {"AvatarActionsSheetView.qml", "ForwardSheetView.qml", "NicknameDialog.qml",
                             "ChatListOverflowMenu.qml", "ChatOptionsSheet.qml", "MuteDurationSheet.qml"})
        EXPECT_FALSE(read.read(QLatin1String(file))) << file << " is read at its first open";
    const auto opened = [&](const char* name) {
        window.grabWindow();
        QObject* popup = view->findChild<QObject*>(QLatin1String(name));
        return popup != nullptr && popup->property("opened").toBool();
    };
    const auto closed = [&](const char* name) {
        window.grabWindow();
        QObject* popup = view->findChild<QObject*>(QLatin1String(name));
        return popup != nullptr && !popup->property("visible").toBool();
    };
    QQuickItem* avatar = buttonNamed(window, QStringLiteral("Avatar of Ben Aydin"));
    ASSERT_NE(avatar, nullptr);
    QTest::mouseClick(&window, Qt::LeftButton, {},
                      avatar->mapToScene(QPointF(avatar->width() / 2, avatar->height() / 2)).toPoint());
    ASSERT_TRUE(test::waitUntil([&] { return opened("avatarActionsSheet"); }, 3000));
    EXPECT_TRUE(read.read(QStringLiteral("AvatarActionsSheetView.qml")));

    state.avatarActions().trigger(QStringLiteral("forward"));
    ASSERT_TRUE(test::waitUntil([&] { return opened("forwardSheet"); }, 3000));
    state.personActions()->forwardSheet().dismiss();
    ASSERT_TRUE(test::waitUntil([&] { return closed("forwardSheet"); }, 3000));
    EXPECT_TRUE(opened("avatarActionsSheet")) << "the avatar sheet stays under it";

    state.avatarActions().trigger(QStringLiteral("nickname"));
    ASSERT_TRUE(test::waitUntil([&] { return opened("nicknameDialog"); }, 3000));
    // Its own cancel (its button, a press beside it) closes it through the screen.
    QMetaObject::invokeMethod(view->findChild<QObject*>(QStringLiteral("nicknameDialog")), "cancelled");
    ASSERT_TRUE(test::waitUntil([&] { return closed("nicknameDialog"); }, 3000));
    EXPECT_EQ(state.personActions()->nicknameDialog(), nullptr);
    state.avatarActions().dismiss();
    ASSERT_TRUE(test::waitUntil([&] { return closed("avatarActionsSheet"); }, 3000));
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The list draws only the rows the search leaves: a narrowed list of many chats makes a
// delegate for each match, not one for every hidden row; a tap on a drawn row opens its own
// chat, whatever its place among the hidden ones.
TEST_F(ChatListViewTest, TheSearchDrawsOnlyTheMatchingRows) {
    addPeopleChats(300);
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    QObject* list = listIn(*view);
    ASSERT_NE(list, nullptr);
    const int all = list->property("count").toInt();
    EXPECT_GT(all, 300);
    const qint64 built = state.rowsBuilt() + state.rowsBuiltOnRead();

    state.setSearchText(QStringLiteral("person 123"));
    QCoreApplication::processEvents();
    EXPECT_EQ(list->property("count").toInt(), 1);
    // A frame: the list lays the rows left out in its polish (a quick search may come before
    // the window's next update is due).
    window.grabWindow();
    EXPECT_LE(state.rowsBuilt() + state.rowsBuiltOnRead() - built, 1) << "only the match drawn is built";
    QQuickItem* row = buttonNamed(window, QStringLiteral("Person 123"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(&window, Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], testId('c', 123));

    state.setSearchText(QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(list->property("count").toInt(), all);
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A long list builds the rows its window draws, not every row; scrolled to the far end, the
// rows drawn there are built then and show their own people, times and badges.
TEST_F(ChatListViewTest, ALongListBuildsTheRowsItDrawsAndScrollingFarBuildsTheRest) {
    constexpr int kPeople = 300;
    addPeopleChats(kPeople, [](chat::ChatsCompanion& c, int n) { c.unreadCount = n == 10 + kPeople - 1 ? 7 : 0; });
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    QObject* list = listIn(*view);
    ASSERT_NE(list, nullptr);
    const int all = list->property("count").toInt();
    ASSERT_EQ(all, kPeople + 6);
    EXPECT_NE(buttonNamed(window, QStringLiteral("Ben Aydin")), nullptr);
    EXPECT_EQ(state.rowsBuilt(), 0) << "the list's build makes no row before the view reads it";
    const qint64 drawnFirst = state.rowsBuiltOnRead();
    EXPECT_GT(drawnFirst, 5);
    EXPECT_LT(drawnFirst, 40) << "the rows in and near the window, of " << all;
    EXPECT_LT(state.usersObserved(), 40);

    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    for (int frame = 0; frame < 2; ++frame) {
        window.grabWindow();
        QCoreApplication::processEvents();
    }
    const QString last = QStringLiteral("Person %1").arg(10 + kPeople - 1);
    QQuickItem* row = buttonNamed(window, last);
    ASSERT_NE(row, nullptr) << "the far end's row is drawn with its person";
    EXPECT_LT(state.rowsBuiltOnRead(), drawnFirst + 40);
    const int at = state.model().indexOf(testId('c', 10 + kPeople - 1));
    const ChatListTileData& built = state.model().row(at);
    EXPECT_EQ(built.title, last);
    EXPECT_EQ(built.preview, QStringLiteral("note %1").arg(10 + kPeople - 1));
    EXPECT_EQ(built.timeText, QStringLiteral("16d ago"));
    EXPECT_EQ(state.model().data(state.model().index(at), ConversationListModel::UnreadBadgeRole), QStringLiteral("7"));

    QTest::mouseClick(&window, Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], testId('c', 10 + kPeople - 1));
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The voice note's bar floats 56 pixels below the window's top, over every screen, as the
// root view places it: while it shows, the list's search bar starts under it; once it has
// gone, the band it made goes too.
TEST_F(ChatListViewTest, TheSearchBarMovesBelowTheVoiceNotesBarAndBackWhenItCloses) {
    auto engines = test::FakeAudioEngine::install();
    engines->loadDuration = 10000;
    test::TempDir dir(false);
    const QString note = dir.file("note.m4a");
    {
        QFile file(note);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("voice");
    }
    test::SteppedAnimations animations;
    QByteArray frame = kFrame;
    frame.insert(frame.lastIndexOf('}'),
                 "    PlaybackBars { y: 56; width: parent.width; colors: frame.colors }\n");
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> view = test::showThemedScreen(
        engine, window, frame,
        {{"screenState", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(450, 640));
    ASSERT_TRUE(view);
    QQuickItem* search = itemNamed(window.contentItem(), QStringLiteral("chatListSearch"));
    QQuickItem* bar = itemNamed(window.contentItem(), QStringLiteral("voicePlaybackBar"));
    ASSERT_NE(search, nullptr);
    ASSERT_NE(bar, nullptr);
    const auto top = [&] { return search->mapToScene(QPointF(0, 0)).y(); };
    const auto barBottom = [&] { return bar->mapToScene(QPointF(0, bar->height())).y(); };
    const auto step = [&] {
        for (int i = 0; i < 20; ++i) {
            settle(16);
            animations.advance(16);
        }
        // The page lays its column out when a frame is made.
        window.grabWindow();
    };
    step();
    const qreal alone = top();
    ASSERT_LT(alone, 56 + 42) << "with no note the search bar lies where the voice bar would float";

    core::start(chat::AudioPlayback::instance().playMessage(note, QStringLiteral("voice-1")), QStringLiteral("play"));
    step();
    ASSERT_GT(bar->opacity(), 0.99) << "the voice bar shows";
    // Not flush: the 48 px app bar leaves a band of 8 + 42 px, and the field keeps its row's
    // 4 px margin and sits centred 3 px lower in the row (105 against the bar's 98).
    EXPECT_GE(top(), barBottom()) << "the search bar starts under the voice bar, not beneath it";

    test::runTask(chat::AudioPlayback::instance().stop(), &clock.clock);
    step();
    EXPECT_LT(bar->opacity(), 0.01) << "the voice bar has gone";
    EXPECT_EQ(top(), alone) << "and so has its band";

    view.reset();
    chat::VoiceMessageManager::instance().resetForTests();
    chat::AudioEngine::setFactory(nullptr);
}

// The new-chat button casts its shadow without a layer or a shader effect (either would be
// compiled for the list's first frame), darker and wider while it is pressed.
TEST_F(ChatListViewTest, TheNewChatButtonsShadowNeedsNoEffectAndDeepensWhilePressed) {
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    QQuickItem* button = itemNamed(window.contentItem(), QStringLiteral("newChatButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());

    std::function<QStringList(QQuickItem*)> effects = [&](QQuickItem* root) {
        QStringList found;
        for (QQuickItem* item : root->childItems()) {
            if (!item->isVisible()) continue;
            const auto* layer = item->property("layer").value<QObject*>();
            if (layer && layer->property("enabled").toBool())
                found << QString::fromLatin1(item->metaObject()->className()) + QStringLiteral(" layer");
            if (item->inherits("QQuickShaderEffect") || item->inherits("QQuickShaderEffectSource"))
                found << QString::fromLatin1(item->metaObject()->className());
            found << effects(item);
        }
        return found;
    };
    EXPECT_EQ(effects(window.contentItem()), QStringList());

    // The disc is the button's background; beside it, the list's own background.
    const auto* disc = button->property("background").value<QQuickItem*>();
    ASSERT_NE(disc, nullptr);
    const QPointF bottom = disc->mapToScene(QPointF(disc->width() / 2, disc->height()));
    const QPoint under = (bottom + QPointF(0, 6)).toPoint();
    const QPoint clear = disc->mapToScene(QPointF(-60, disc->height() / 2)).toPoint();
    const auto shade = [&](const QImage& frame) {
        return frame.pixelColor(clear).lightness() - frame.pixelColor(under).lightness();
    };
    const int resting = shade(window.grabWindow());
    EXPECT_GE(resting, 10) << "the shadow under the button at rest";

    QTest::mousePress(&window, Qt::LeftButton, {}, disc->mapToScene(QPointF(disc->width() / 2, disc->height() / 2)).toPoint());
    QCoreApplication::processEvents();
    const int pressed = shade(window.grabWindow());
    EXPECT_GT(pressed, resting) << "the pressed button stands higher";
    // Let go beside it: the press ends without opening the new-chat page.
    QTest::mouseRelease(&window, Qt::LeftButton, {}, clear);
    QCoreApplication::processEvents();
    EXPECT_EQ(shade(window.grabWindow()), resting);
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The phone layout's app bar carries the no-connection mark once the backend has been out
// of reach for a while, and drops it when it answers again.
TEST_F(ChatListViewTest, TheAppBarShowsTheOfflineMarkWhileTheBackendIsAway) {
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    auto* mark = itemNamed(window.contentItem(), QStringLiteral("offlineAppBarIcon"));
    ASSERT_NE(mark, nullptr);
    EXPECT_FALSE(mark->isVisible());

    chat::ReachabilityFlag& reachable = chat::NetworkHealth::isReachable();
    reachable.set(false);
    settle(3000);
    QCoreApplication::processEvents();
    EXPECT_TRUE(mark->isVisible());
    EXPECT_GT(mark->implicitWidth(), 0);
    reachable.set(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(mark->isVisible());
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// Every row's avatar, the notes row's too, carries the auto-delete clock of the rule that
// covers its chat: a chat's own rule in amber, the default rule in the primary colour, and
// nothing for a chat the default leaves out or that is set "off". A rule saved while the
// list shows redraws the rows it covers.
TEST_F(ChatListViewTest, EachRowsAvatarCarriesTheAutoDeleteRuleOfItsChatLive) {
    const QString allButCem = QStringLiteral("{\"mode\":\"allExcept\",\"chatIds\":[\"") + testId('c', 3) +
                              QStringLiteral("\"]}");
    db().upsertGlobalRetentionRule(QStringLiteral("clear"), 30, std::nullopt, allButCem);
    db().upsertChatRetentionRule(testId('c', 1), QStringLiteral("clear"), 7);
    db().upsertChatRetentionRule(testId('c', 4), QStringLiteral("off"), 0);
    settle();
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    const QColor amber(0xFF, 0xB3, 0x00);
    // The badge drawn in a row, found from the row's own button: none when it is hidden.
    const auto badgeIn = [&](const QString& row) -> QQuickItem* {
        QQuickItem* button = buttonNamed(window, row);
        if (!button || !button->parentItem()) return nullptr;
        QQuickItem* badge = itemNamed(button->parentItem(), QStringLiteral("retentionBadge"));
        return badge && badge->isVisible() ? badge : nullptr;
    };
    const auto tintIn = [&](const QString& row) {
        QQuickItem* badge = badgeIn(row);
        return badge ? badge->property("tint").value<QColor>() : QColor();
    };
    const auto redraw = [&] {
        settle();
        window.grabWindow();
        QCoreApplication::processEvents();
    };
    redraw();
    EXPECT_EQ(tintIn(QStringLiteral("Ben Aydin")), amber) << "Ben's chat has a rule of its own";
    EXPECT_EQ(tintIn(QStringLiteral("Klasse 7b parents")), colors.primary()) << "the default rule";
    EXPECT_EQ(tintIn(QStringLiteral("my notes")), colors.primary()) << "the notes row is covered too";
    EXPECT_EQ(badgeIn(QStringLiteral("Cem Yilmaz")), nullptr) << "the default rule leaves Cem's chat out";
    EXPECT_EQ(badgeIn(QStringLiteral("Eli Novak")), nullptr) << "Eli's chat is set off";

    db().removeGlobalRetentionRule();
    db().upsertChatRetentionRule(testId('c', 3), QStringLiteral("delete"), 14);
    redraw();
    EXPECT_EQ(badgeIn(QStringLiteral("Klasse 7b parents")), nullptr);
    EXPECT_EQ(badgeIn(QStringLiteral("my notes")), nullptr);
    EXPECT_EQ(tintIn(QStringLiteral("Cem Yilmaz")), amber);
    EXPECT_EQ(tintIn(QStringLiteral("Ben Aydin")), amber);
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The dot after the user's own last message: "read" in the seen colour of the sent-bubble
// preset, following a new choice at once, "delivered" in the outline's grey. The row whose
// options are open is drawn in the primary container's tint.
TEST_F(ChatListViewTest, TheReadDotFollowsTheBubblePresetAndTheOpenRowIsTinted) {
    ChatListScreenState state(scope, navigator);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    const auto rowOf = [&](const QString& name) -> QQuickItem* {
        QQuickItem* button = buttonNamed(window, name);
        return button ? button->parentItem() : nullptr;
    };
    const auto dotIn = [&](const QString& name) -> QQuickItem* {
        QQuickItem* row = rowOf(name);
        return row ? itemNamed(row, QStringLiteral("deliveryDot")) : nullptr;
    };
    const auto redraw = [&] {
        settle();
        window.grabWindow();
        QCoreApplication::processEvents();
        return window.grabWindow();
    };
    QQuickItem* read = dotIn(QStringLiteral("Cem Yilmaz"));
    ASSERT_NE(read, nullptr);
    const QPointF middle(read->width() / 2, read->height() / 2);
    const std::shared_ptr<OutgoingBubblePresetNotifier> preset = scope.read(outgoingBubblePresetNotifierProvider);
    struct Case {
        std::optional<QString> preset;
        QColor seen;
    };
    const Case cases[] = {{QStringLiteral("teal"), QColor(0x7D, 0xD3, 0xFC)},
                          {QStringLiteral("plum"), QColor(0x4A, 0xB5, 0x4B)},
                          {QStringLiteral("forest"), QColor(0x7D, 0xD3, 0xFC)},
                          {std::nullopt, QColor(0x4A, 0xB5, 0x4B)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset.value_or(QStringLiteral("app default")).toStdString());
        preset->setPreset(c.preset);
        EXPECT_TRUE(test::drawnInColour(redraw(), read, middle, c.seen));
    }
    QQuickItem* delivered = dotIn(QStringLiteral("Eli Novak"));
    ASSERT_NE(delivered, nullptr);
    QColor grey = colors.outline();
    const QColor white = colors.background();
    grey.setRgb(qRound(grey.red() * 0.7 + white.red() * 0.3), qRound(grey.green() * 0.7 + white.green() * 0.3),
                qRound(grey.blue() * 0.7 + white.blue() * 0.3));
    EXPECT_TRUE(test::drawnInColour(redraw(), delivered, middle, grey));
    EXPECT_FALSE(dotIn(QStringLiteral("Ben Aydin")) && dotIn(QStringLiteral("Ben Aydin"))->isVisible())
        << "Ben wrote the last message";

    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        colors.setDark(dark);
        state.setOptionsChatId(testId('c', 3));
        redraw();
        QQuickItem* background = itemNamed(rowOf(QStringLiteral("Cem Yilmaz")), QStringLiteral("rowBackground"));
        ASSERT_NE(background, nullptr);
        QColor tint = colors.primaryContainer();
        tint.setAlphaF(0.3f);
        EXPECT_EQ(background->property("color").value<QColor>(), tint);
        state.setOptionsChatId(std::nullopt);
        redraw();
        EXPECT_EQ(background->property("color").value<QColor>().alpha(), 0);
    }
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// A row's long press or right click opens its options; the mute entry asks for how long,
// stores it and says so, and the next time offers to unmute. A duration sheet closed
// without a choice changes nothing.
TEST_F(ChatListViewTest, ARowsOptionsMuteForAChosenTimeAndThenUnmute) {
    std::vector<std::pair<QString, qint64>> snacks;
    ChatListSources sources;
    sources.showSnack = [&snacks](const QString& text, qint64 ms) { snacks.emplace_back(text, ms); };
    ChatListScreenState state(scope, navigator, {}, sources);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = show(engine, window, colors, state);
    ASSERT_TRUE(view);
    const QString ben = testId('c', 1);
    const auto rowOf = [&]() { return state.model().row(state.model().indexOf(ben)); };
    const auto centreOf = [](QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); };
    // Popups open with a short transition: wait for the entry, then for it to settle.
    const auto entry = [&](const QString& name) -> QQuickItem* {
        QQuickItem* found = nullptr;
        test::waitUntil([&] { return (found = buttonNamed(window, name)) != nullptr; }, 3000);
        test::waitUntil([] { return false; }, 400);
        return found;
    };
    const auto tap = [&](const QString& name) {
        QQuickItem* item = entry(name);
        if (!item) return false;
        QTest::mouseClick(&window, Qt::LeftButton, {}, centreOf(item));
        return true;
    };
    const auto storedMute = [&]() { return db().getChatById(ben); };

    QQuickItem* row = buttonNamed(window, QStringLiteral("Ben Aydin"));
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(&window, Qt::RightButton, {}, centreOf(row));
    EXPECT_TRUE(state.optionsOpen());
    EXPECT_EQ(state.optionsTitle(), QStringLiteral("Ben Aydin"));
    EXPECT_TRUE(rowOf().selected) << "the row of the open options is highlighted";
    EXPECT_TRUE(navigator.routes().size() <= 1) << "nothing opened";
    EXPECT_FALSE(state.optionsMuted());
    ASSERT_TRUE(tap(QStringLiteral("Mute notifications")));
    ASSERT_TRUE(tap(QStringLiteral("For 8 hours")));
    const auto muted = storedMute();
    ASSERT_TRUE(muted && muted->isMuted);
    ASSERT_TRUE(muted->muteExpiresAt);
    EXPECT_NEAR(double(muted->muteExpiresAt->differenceMs(core::DateTime::now())), 28800.0 * 1000, 5000);
    ASSERT_EQ(snacks.size(), 1u);
    EXPECT_EQ(snacks[0].first, QStringLiteral("\"Ben Aydin\" muted for 8 hours"));
    EXPECT_EQ(snacks[0].second, 2000);
    settle();
    EXPECT_TRUE(rowOf().muted);
    EXPECT_FALSE(rowOf().selected) << "the highlight goes with the sheet";

    // A long press, once the sheet has gone; the sheet now offers to unmute.
    test::waitUntil([] { return false; }, 400);
    row = buttonNamed(window, QStringLiteral("Ben Aydin"));
    ASSERT_NE(row, nullptr);
    QTest::mousePress(&window, Qt::LeftButton, {}, centreOf(row));
    test::waitUntil([&] { return state.optionsOpen(); }, 2000);
    QTest::mouseRelease(&window, Qt::LeftButton, {}, centreOf(row));
    ASSERT_TRUE(state.optionsOpen());
    EXPECT_TRUE(state.optionsMuted());
    ASSERT_TRUE(tap(QStringLiteral("Unmute")));
    EXPECT_FALSE(storedMute()->isMuted);
    EXPECT_FALSE(storedMute()->muteExpiresAt);
    ASSERT_EQ(snacks.size(), 2u);
    EXPECT_EQ(snacks[1].first, QStringLiteral("\"Ben Aydin\" unmuted"));
    settle();
    EXPECT_FALSE(rowOf().muted);

    // Asked again, and the duration sheet closed without a choice.
    state.showChatOptions(state.model().indexOf(ben));
    ASSERT_TRUE(tap(QStringLiteral("Mute notifications")));
    ASSERT_NE(entry(QStringLiteral("Always")), nullptr);
    window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    test::waitUntil([&] { return !state.muteDurationsOpen(); }, 2000);
    EXPECT_FALSE(state.muteDurationsOpen());
    EXPECT_FALSE(storedMute()->isMuted);
    EXPECT_EQ(snacks.size(), 2u);

    // The words of each duration.
    for (const auto& [seconds, words] : std::vector<std::pair<qint64, QString>>{
             {0, "muted"}, {28800, "muted for 8 hours"}, {604800, "muted for 7 days"}, {86400, "muted for 1 day"}})
        EXPECT_EQ(ChatListScreenState::mutedSuffix(seconds), words);
    view.reset();
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The list, then its search with the "Messages" section, a row's options sheet and a row's
// avatar sheet, each reached by the view's own controls.
TEST_F(ChatListViewTest, ScreenshotsInBothThemes) {
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    auto m = chat::MessagesCompanion::insert(testId('m', 50), testId('c', 2), testId('u', 3), "text", "read", "{}", "[]",
                                             "[]");
    m.content = QStringLiteral("The trip to the zoo leaves at 8:15, bring a packed lunch");
    db().insert(m);
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ChatListScreenState state(scope, navigator);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, state);
        ASSERT_TRUE(view);
        // The group's picture is decoded off the GUI thread.
        QQuickItem* picture = buttonNamed(window, QStringLiteral("Avatar of Klasse 7b parents"));
        ASSERT_NE(picture, nullptr);
        const QPoint centre = picture->mapToScene(QPointF(picture->width() / 2, picture->height() / 2)).toPoint();
        EXPECT_TRUE(test::waitUntil([&] { return isSky(window.grabWindow().pixelColor(centre)); }, 3000));
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size().width(), qRound(450 * window.devicePixelRatio()));
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            const QString file = QDir(out).filePath(dark ? QStringLiteral("chat-list-dark.png") : QStringLiteral("chat-list-light.png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
        const auto centreOf = [](QQuickItem* item) {
            return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        };
        const auto save = [&](const QString& name) {
            test::waitUntil([] { return false; }, 400);
            test::saveScreenshot(window, name, dark);
        };
        // Typing narrows the rows at once; the messages follow after the pause.
        QQuickItem* field = itemNamed(window.contentItem(), QStringLiteral("chatListSearch"));
        ASSERT_NE(field, nullptr);
        field->setProperty("text", QStringLiteral("trip"));
        EXPECT_EQ(state.searchQuery(), QStringLiteral("trip"));
        settle(400);
        EXPECT_TRUE(test::waitUntil([&] { return state.messageSectionVisible() && !state.messageSearch().searching(); }, 3000));
        ASSERT_EQ(state.messageSearch().results().size(), 1);
        EXPECT_NE(buttonNamed(window, QStringLiteral("Message in Klasse 7b parents")), nullptr);
        save(QStringLiteral("conversation-list-search"));
        field->setProperty("text", QString());
        EXPECT_FALSE(state.messageSectionVisible());

        // The row's options, with every entry of a one-to-one chat.
        state.showChatOptions(state.model().indexOf(testId('c', 1)));
        for (const char* name : {"Mute notifications", "Clear Chat", "Delete Chat", "Block"})
            EXPECT_TRUE(test::waitUntil([&] { return buttonNamed(window, QLatin1String(name)) != nullptr; }, 3000)) << name;
        EXPECT_EQ(buttonNamed(window, QStringLiteral("Hide from chat list")), nullptr);
        save(QStringLiteral("conversation-list-options"));
        state.closeChatOptions();
        // A click lands on the list only once the sheet and its veil are gone.
        ASSERT_TRUE(test::waitUntil([&] { return buttonNamed(window, QStringLiteral("Mute notifications")) == nullptr; }, 5000));

        // A tap on Ben's picture opens the sheet about him.
        QQuickItem* avatar = buttonNamed(window, QStringLiteral("Avatar of Ben Aydin"));
        ASSERT_NE(avatar, nullptr);
        QTest::mouseClick(&window, Qt::LeftButton, {}, centreOf(avatar));
        ASSERT_TRUE(state.avatarActions().isOpen());
        for (const char* name : {"Message", "Call", "Add to group"})
            EXPECT_TRUE(test::waitUntil([&] { return buttonNamed(window, QLatin1String(name)) != nullptr; }, 3000)) << name;
        save(QStringLiteral("conversation-list-avatar-sheet"));
        state.avatarActions().dismiss();
        view.reset();
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace
