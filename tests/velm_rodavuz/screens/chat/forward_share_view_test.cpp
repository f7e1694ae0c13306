// The forward sheet and the share-in screen over a real session database, their rows named
// the way the program names them: a group without a name, a person whose display name is an
// id, one with no usable name at all. With VELM_SCREENSHOT_DIR set it writes forward-sheet
// and share-target in the light theme there.
#include "velm_rodavuz/screens/chat/forward_sheet.h"
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"

#include "tests/support/event_wait.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_rodavuz/support/named_item.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_chat/database/chat_database.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kOwnerA;
using test::testId;

namespace forward_share_view_test {

const QString kBenChat = testId('c', 11);
const QString kZoeChat = testId('c', 12);
const QString kDigitsChat = testId('c', 13);
const QString kNamelessGroup = testId('c', 14);
const QString kBen = testId('u', 11);
const QString kZoe = testId('u', 12);
const QString kDigits = testId('u', 13);

// The forward sheet over the overlay of a themed window.
QByteArray sheetFrame() {
    return "import QtQuick\n"
           "import QtQuick.Controls.Material\n"
           "Rectangle {\n"
           "    id: frame\n"
           "    required property QtObject model\n"
           "    required property QtObject colors\n"
           "    color: colors.background\n"
           "    Material.theme: colors.dark ? Material.Dark : Material.Light\n"
           "    Material.accent: colors.primary\n"
           "    ForwardSheetView { model: frame.model; colors: frame.colors }\n"
           "}\n";
}

QStringList titlesOf(const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap().value("title").toString();
    return out;
}

// The visible texts of the items under `root` (labels, fields' placeholders left out).
bool showsText(QQuickItem* root, const QString& text) {
    if (!root || !root->isVisible()) return false;
    if (root->property("text").toString() == text && root->metaObject()->indexOfProperty("textFormat") >= 0) return true;
    for (QQuickItem* child : root->childItems())
        if (showsText(child, text)) return true;
    return false;
}

class ForwardShareViewTest : public test::ProviderTest {
protected:
    ForwardShareViewTest() {
        const core::DateTime now = core::DateTime::now();
        const auto chatWith = [&](const QString& id, const QString& peer, qint64 minutesAgo, const QString& text,
                                  int unread) {
            auto c = ChatDbFixture::direct(id, peer);
            c.lastMessageAt = now.addSeconds(-60 * minutesAgo);
            c.lastMessageText = text;
            c.unreadCount = unread;
            db().createChat(c);
        };
        db().upsertUser(chat::UsersCompanion::insert(kBen, "ben_a", "Ben Aydin", "system"));
        db().upsertUser(chat::UsersCompanion::insert(kZoe, "zoe_k", "3f2b9c1e-0000-4000-8000-123456789abc", "system"));
        // Both names are digits: nothing to show but the username to open under.
        db().upsertUser(chat::UsersCompanion::insert(kDigits, "123456", "123456789012", "system"));
        chatWith(kBenChat, kBen, 5, QStringLiteral("See you at five"), 3);
        chatWith(kZoeChat, kZoe, 50, QStringLiteral("Thanks!"), 0);
        chatWith(kDigitsChat, kDigits, 60 * 30, QStringLiteral("ok"), 0);
        auto group = chat::ChatsCompanion::insert(kNamelessGroup, "group", chat::idListJson({kOwnerA, kBen}), "{}",
                                                  chat::idListJson({kOwnerA}), "{}");
        group.name = QStringLiteral("");
        group.lastMessageAt = now.addSeconds(-60 * 2);
        group.lastMessageText = QStringLiteral("Bring snacks on Friday");
        group.unreadCount = 1;
        db().createChat(group);
    }
    void pump() {
        for (int i = 0; i < 4; ++i) {
            settle();
            QCoreApplication::processEvents();
        }
    }

    SnackBarHost snacks;
    Navigator navigator;
};

// The sheet names each conversation as the program does: "Group Chat" for the nameless
// group, the username where the display name is an id, a bar where no name is usable; its
// search has an icon and a clear button; a chat deleted while it is open leaves it, ticked
// or not.
TEST_F(ForwardShareViewTest, TheForwardSheetNamesItsRowsAndFollowsTheStoredChats) {
    test::QtWarningCapture warnings;
    warnings.install();
    ForwardSheet sheet({}, snacks);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(engine, window, sheetFrame(),
                                       {{"model", QVariant::fromValue<QObject*>(&sheet)},
                                        {"colors", QVariant::fromValue<QObject*>(&colors)}},
                                       QSize(480, 900));
    ASSERT_TRUE(view);
    sheet.show(false, [](ForwardRequest) {});
    EXPECT_EQ(titlesOf(sheet.conversationRows()), (QStringList{"Group Chat", "Ben Aydin", "zoe_k", ""}));
    EXPECT_EQ(sheet.conversationRows().value(3).toMap().value("placeholder"), true);
    sheet.toggleConversation(kNamelessGroup);
    sheet.toggleConversation(kBenChat);
    QStringList chips;
    for (const QVariant& c : sheet.chipRows()) chips << c.toMap().value("label").toString();
    EXPECT_EQ(chips, (QStringList{"Group", "Ben Aydin"}));
    QObject* popup = view->findChild<QObject*>(QStringLiteral("forwardSheet"));
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            window.grabWindow();
            return popup->property("opened").toBool();
        },
        3000));
    pump();
    for (int frame = 0; frame < 3; ++frame) window.grabWindow();
    QQuickItem* content = popup->property("contentItem").value<QQuickItem*>();
    EXPECT_TRUE(showsText(content, QStringLiteral("Group Chat")));
    test::saveScreenshot(window, QStringLiteral("forward-sheet"), false);

    QQuickItem* clear = test::findNamed(content, QStringLiteral("forwardSearchClear"));
    ASSERT_NE(clear, nullptr);
    EXPECT_FALSE(clear->isVisible());
    QQuickItem* search = test::findNamed(content, QStringLiteral("forwardSearch"));
    ASSERT_NE(search, nullptr);
    search->forceActiveFocus();
    QTest::keyClick(&window, Qt::Key_Z);
    QTest::keyClick(&window, Qt::Key_O);
    pump();
    EXPECT_EQ(sheet.query(), "zo");
    EXPECT_TRUE(clear->isVisible());
    QTest::mouseClick(&window, Qt::LeftButton, {}, clear->mapToScene(QPointF(clear->width() / 2, clear->height() / 2)).toPoint());
    pump();
    EXPECT_EQ(sheet.query(), "");
    EXPECT_EQ(search->property("text").toString(), "");

    db().execute("DELETE FROM chats WHERE id = ?", {kNamelessGroup});
    db().notifyTablesChanged();
    pump();
    EXPECT_FALSE(titlesOf(sheet.conversationRows()).contains("Group Chat"));
    EXPECT_EQ(sheet.selectedIds(), QStringList{kBenChat}) << "a deleted chat is no target";
    EXPECT_EQ(sheet.targetCount(), 1);
    sheet.dismiss();
    view.reset();
    pump();
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join('\n').toStdString();
    warnings.restore();
}

// The share screen's rows carry the conversation list's lines: the name, the last message,
// its time, the unread count and the picture; the nameless group opens as "Group Chat" and
// the person named only by digits as "@123456".
TEST_F(ForwardShareViewTest, TheShareScreensRowsShowTheListsLinesAndOpenUnderTheirNames) {
    test::QtWarningCapture warnings;
    warnings.install();
    navigator.push(QStringLiteral("AuthWrapper"));
    const auto open = [this]() {
        navigator.push(QStringLiteral("ShareTargetScreen"));
        ShareTargetActions actions;
        actions.snacks = &snacks;
        actions.navigator = [this]() -> Navigator& { return navigator; };
        return std::make_unique<ShareTargetViewModel>(std::move(actions),
                                                      SharedContent::fromArguments({{"sharedText", "look at this"}}));
    };
    auto model = open();
    const QVariantList rows = model->rows();
    EXPECT_EQ(titlesOf(rows), (QStringList{"Group Chat", "Ben Aydin", "zoe_k", ""}));
    const QVariantMap ben = rows.value(1).toMap();
    EXPECT_EQ(ben.value("subtitle"), "See you at five");
    EXPECT_EQ(ben.value("time"), "5m ago");
    EXPECT_EQ(ben.value("unreadCount").toLongLong(), 3);
    EXPECT_NE(ben.value("avatar").value<QObject*>(), nullptr);

    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(engine, window, test::themedScreenFrame("ShareTargetScreen", "model"),
                                       {{"model", QVariant::fromValue<QObject*>(model.get())},
                                        {"colors", QVariant::fromValue<QObject*>(&colors)}},
                                       QSize(480, 860));
    ASSERT_TRUE(view);
    pump();
    for (int frame = 0; frame < 3; ++frame) window.grabWindow();
    for (const char* shown : {"Group Chat", "Bring snacks on Friday", "5m ago", "3"})
        EXPECT_TRUE(showsText(window.contentItem(), QString::fromUtf8(shown))) << shown;
    test::saveScreenshot(window, QStringLiteral("share-target"), false);
    view.reset();
    pump();

    struct Pick {
        QString chatId;
        QString opensAs;
    };
    for (const Pick& p : {Pick{kNamelessGroup, "Group Chat"}, Pick{kDigitsChat, "@123456"}, Pick{kZoeChat, "zoe_k"}}) {
        SCOPED_TRACE(p.opensAs.toStdString());
        auto screen = open();
        screen->pick(p.chatId);
        ASSERT_EQ(navigator.currentName(), "chat");
        EXPECT_EQ(navigator.routes().back().arguments.value("displayName"), p.opensAs);
    }
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join('\n').toStdString();
    warnings.restore();
}

}  // namespace forward_share_view_test
