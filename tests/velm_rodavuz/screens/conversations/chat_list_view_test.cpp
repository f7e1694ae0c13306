// The chat list's view over a real session: rows drawn from the database, a tap that opens
// the chat, and no warning. With VELM_SCREENSHOT_DIR set it also writes the list in the
// light and the dark theme there (scripts/screenshots-chat-list runs it under Xvfb).
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"

#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "tests/velm_chat/providers/provider_fixture.h"

#include <QAccessible>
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

QStringList warnings;
void capture(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) warnings << message;
}

// The list inside a themed frame, as the home screen places it.
const QByteArray kFrame = R"(
import QtQuick
import QtQuick.Controls.Material
Rectangle {
    id: frame
    required property QtObject screenState
    required property QtObject colors
    color: colors.background
    Material.theme: colors.dark ? Material.Dark : Material.Light
    Material.accent: colors.primary
    Material.primary: colors.surface
    Material.background: colors.background
    Material.foreground: colors.onBackground
    ChatListScreen {
        anchors.fill: parent
        screenState: frame.screenState
        colors: frame.colors
    }
}
)";

class ChatListViewTest : public test::ProviderTest {
protected:
    ChatListViewTest() {
        previous = qInstallMessageHandler(capture);
        warnings.clear();
        struct Person {
            int n;
            const char* username;
            const char* name;
        };
        const QList<Person> people{{1, "ben", "Ben Aydin"}, {2, "cem", "Cem Yilmaz"}, {3, "dana", "Dana Roth"},
                                   {4, "eli", "Eli Novak"}};
        for (const Person& p : people)
            db().upsertUser(chat::UsersCompanion::insert(testId('u', p.n), p.username, p.name, "system"));
        addChat(ChatDbFixture::direct(kOwnerA, kOwnerA), 3 * 24 * 60, "Shopping: milk, chalk, glue");
        auto pinned = ChatDbFixture::direct(testId('c', 1), testId('u', 1));
        pinned.isPinned = true;
        pinned.unreadCount = 2;
        addChat(pinned, 12, "Can you pick up Mia at three?");
        auto group = chat::ChatsCompanion::insert(testId('c', 2), "group", chat::idListJson({testId('u', 2), testId('u', 3)}),
                                                  "{}", "[]", "{}");
        group.name = QStringLiteral("Klasse 7b parents");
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
        db().notifyTablesChanged();
        settle();
    }
    ~ChatListViewTest() override { qInstallMessageHandler(previous); }

    void addChat(chat::ChatsCompanion c, qint64 minutesAgo, const QString& text) {
        c.lastMessageAt = core::DateTime::now().addSeconds(-minutesAgo * 60);
        c.lastMessageText = text;
        db().createChat(c);
    }

    // The list in a window of the phone pane's size, in the light or the dark theme.
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors,
                                  ChatListScreenState& state) {
        QQmlComponent component(&engine);
        component.setData(kFrame, QUrl(QStringLiteral("qrc") + qmlResourceFolder() + QStringLiteral("/Frame.qml")));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{"screenState", QVariant::fromValue<QObject*>(&state)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        EXPECT_TRUE(object) << component.errorString().toStdString();
        if (!object) return object;
        auto* item = qobject_cast<QQuickItem*>(object.get());
        item->setParentItem(window.contentItem());
        window.resize(450, 640);
        item->setSize(QSizeF(450, 640));
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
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
    static QQuickItem* buttonNamed(QQuickWindow& window, const QString& name) {
        return buttonNamed(window.contentItem(), name);
    }

    Navigator navigator;
    QtMessageHandler previous = nullptr;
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

    QTest::mouseClick(&window, Qt::LeftButton, {}, ben->mapToScene(QPointF(ben->width() / 2, ben->height() / 2)).toPoint());
    ASSERT_EQ(navigator.currentName(), QStringLiteral("chat"));
    EXPECT_EQ(navigator.routes().back().arguments["chatId"], testId('c', 1));

    // A filter that hides every row leaves the named gap instead.
    state.cycleConversationFilter();
    state.cycleConversationFilter();
    QCoreApplication::processEvents();
    EXPECT_EQ(buttonNamed(window, QStringLiteral("Klasse 7b parents")), nullptr);
    EXPECT_NE(buttonNamed(window, QStringLiteral("Ben Aydin")), nullptr);
    view.reset();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(ChatListViewTest, ScreenshotsInBothThemes) {
    const QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ChatListScreenState state(scope, navigator);
        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = show(engine, window, colors, state);
        ASSERT_TRUE(view);
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size().width(), qRound(450 * window.devicePixelRatio()));
        if (!out.isEmpty()) {
            QDir().mkpath(out);
            const QString file = QDir(out).filePath(dark ? QStringLiteral("chat-list-dark.png") : QStringLiteral("chat-list-light.png"));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
        view.reset();
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

}  // namespace
