// Where screens a new user meets put their parts, as drawn: the friend-request sheet centred
// over the window with its dimming over all of it, the confirm field that stays put while
// the strength meter fills, the password fields that hand the accessibility bus no typed
// character, captcha characters inside their box, the rail's tooltip gone
// once its page opens, Escape closing the split view's chat, and icons that are outlines of
// the icon font rather than emoji or symbol glyphs.
#include "core/async.h"
#include "core/date_time.h"
#include "platform/secure_store.h"
#include "supabase/supabase_client.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/velm_rodavuz/support/qml_rooms.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_login/core/auth_service.h"
#include "velm_login/providers/auth_provider.h"
#include "velm_rodavuz/main/root_view.h"
#include "velm_rodavuz/providers/auth_providers.h"
#include "velm_rodavuz/screens/auth/custom_login_screen.h"
#include "velm_rodavuz/screens/auth/riddle_verification_screen.h"
#include "velm_rodavuz/screens/home/desktop_layout.h"
#include "velm_rodavuz/screens/home/main_screen.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/screens/new_chat/new_chat_view_model.h"
#include "velm_rodavuz/services/calendar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/responsive_helper.h"

#include <QAccessible>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QtMath>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace velm::app {
namespace {

// One screen's QML with its model and theme, in a shown window of the given size; the
// screen fills `frame` (its size and place in the window), the rest is the window's.
class ShownScreen {
public:
    ShownScreen(const QString& file, QObject* model, QSize window, QRect frame = {})
        : ShownScreen(file, QVariantMap{{"model", QVariant::fromValue(model)}}, window, frame) {}
    // A part that takes its properties instead of a model.
    ShownScreen(const QString& file, QVariantMap properties, QSize window, QRect frame = {}) {
        colors.setDark(false);
        this->window.setColor(QColor("#FFFFFF"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/") + file));
        properties.insert("colors", QVariant::fromValue<QObject*>(&colors));
        object.reset(component.createWithInitialProperties(properties));
        EXPECT_TRUE(object) << component.errorString().toStdString();
        if (!object) return;
        item = qobject_cast<QQuickItem*>(object.get());
        if (frame.isNull()) frame = QRect(QPoint(0, 0), window);
        item->setParentItem(this->window.contentItem());
        item->setPosition(frame.topLeft());
        item->setSize(frame.size());
        this->window.resize(window);
        this->window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&this->window));
        settle();
    }
    ~ShownScreen() { object.reset(); }

    // Lays out and draws twice: layouts settle in the first frame's polish.
    void settle() {
        for (int frame = 0; frame < 2; ++frame) {
            window.grabWindow();
            QCoreApplication::processEvents();
        }
    }
    template <typename T = QQuickItem>
    T* find(const char* name) const {
        return object ? object->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    static QRectF inScene(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<QObject> object;
    QQuickItem* item = nullptr;
};

class ScreenLayout : public ::testing::Test {
protected:
    ScreenLayout()
        : client(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("anon"),
                 supabase::SupabaseClientOptions{std::make_shared<supabase::QtHttpTransport>(), &store}),
          auth(std::make_shared<login::VelmAuthService>(client)),
          state(auth) {}

    test::PreferencesScope prefs;
    platform::InMemorySecureStore store;
    supabase::SupabaseClient client;
    login::VelmAuthProvider auth;
    AuthStateProviders state;
    Navigator navigator;
    DialogService dialogs{navigator};
    SnackBarHost snacks;
};

bool isDimmed(const QColor& drawn) { return drawn.lightness() < 235; }

// Over the split view the new-chat screen is a 560 px dialog; its request sheet sits in
// the middle of the window, not at the dialog's bottom left, and dims the whole window.
TEST_F(ScreenLayout, TheRequestSheetIsCentredOverTheWindowAndDimsAllOfIt) {
    NewChatActions actions;
    actions.signedInUserId = [] { return std::optional<QString>("me"); };
    NewChatViewModel model(actions, navigator, snacks, dialogs);
    const QSize size(1280, 720);
    ShownScreen shown(QStringLiteral("new_chat/NewChatScreen.qml"), &model, size, QRect(360, 24, 560, 672));
    ASSERT_TRUE(shown.item);
    EXPECT_FALSE(isDimmed(shown.window.grabWindow().pixelColor(40, 360)));

    core::start(model.confirmAndSendRequest("s", "sven"), "t");
    ASSERT_TRUE(model.sheetOpen());
    auto* sheet = shown.find<QObject>("requestSheet");
    ASSERT_NE(sheet, nullptr);
    // The popup's parent is the window's overlay, whose origin is the window's.
    const QRectF box(sheet->property("x").toDouble(), sheet->property("y").toDouble(),
                     sheet->property("width").toDouble(), sheet->property("height").toDouble());
    EXPECT_NEAR(box.center().x(), size.width() / 2.0, 2) << "centred across the window";
    EXPECT_NEAR(box.center().y(), size.height() / 2.0, 2) << "centred down the window";
    // Past the enter transition the dimming is drawn.
    EXPECT_TRUE(test::waitUntil([&] { return isDimmed(shown.window.grabWindow().pixelColor(1240, 360)); }, 3000));
    const QImage drawn = shown.window.grabWindow();
    for (const QPoint at : {QPoint(40, 360), QPoint(1240, 360), QPoint(640, 20), QPoint(1240, 700)})
        EXPECT_TRUE(isDimmed(drawn.pixelColor(at))) << at.x() << "," << at.y() << " " << drawn.pixelColor(at).name().toStdString();

    model.cancelSheet();
}

// Typing the first character of a new password shows the strength meter in room kept for
// it: the confirm field below does not move.
TEST_F(ScreenLayout, TheConfirmFieldStaysPutWhileTheStrengthMeterFills) {
    CustomLoginScreen registering(auth, state, &navigator, {});
    registering.switchMode();
    for (const QSize size : {QSize(1280, 720), QSize(420, 760)}) {
        SCOPED_TRACE(size.width());
        registering.setPassword(QString());
        ShownScreen shown(QStringLiteral("auth/CustomLoginScreen.qml"), &registering, size);
        auto* confirm = shown.find("confirmField");
        ASSERT_NE(confirm, nullptr);
        const double before = ShownScreen::inScene(confirm).y();
        registering.setPassword(QStringLiteral("a"));
        shown.settle();
        EXPECT_EQ(ShownScreen::inScene(confirm).y(), before);
        registering.setPassword(QStringLiteral("Secret12!x"));
        shown.settle();
        EXPECT_EQ(ShownScreen::inScene(confirm).y(), before);
    }
}

// The form's password fields say they are password fields, carry their names and hand the
// accessibility bus no typed character, neither as their value nor through their text; the
// user name reads as typed, and so does a password the user chose to show.
TEST_F(ScreenLayout, PasswordFieldsHandTheAccessibilityBusNoTypedCharacter) {
    const QString password = QStringLiteral("Secret12!x");
    CustomLoginScreen registering(auth, state, &navigator, {});
    registering.switchMode();
    registering.setUsername(QStringLiteral("annika"));
    registering.setPassword(password);
    registering.setConfirmation(password);
    ShownScreen shown(QStringLiteral("auth/CustomLoginScreen.qml"), &registering, QSize(1280, 720));
    const auto accessible = [&](const char* name) {
        QObject* field = shown.find<QObject>(name);
        return field ? QAccessible::queryAccessibleInterface(field) : nullptr;
    };
    const auto holdsNoneOf = [&](const QString& read) {
        for (const QChar c : password)
            if (read.contains(c)) return false;
        return true;
    };
    for (const auto& [field, name] : {std::pair{"passwordField", "Password"}, std::pair{"confirmField", "Confirm Password"}}) {
        SCOPED_TRACE(field);
        QAccessibleInterface* read = accessible(field);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->text(QAccessible::Name), QString::fromLatin1(name));
        EXPECT_EQ(read->role(), QAccessible::EditableText);
        EXPECT_TRUE(read->state().passwordEdit);
        const QString value = read->text(QAccessible::Value);
        EXPECT_EQ(value.size(), password.size());
        EXPECT_TRUE(holdsNoneOf(value)) << value.toStdString();
        QAccessibleTextInterface* text = read->textInterface();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->characterCount(), password.size());
        EXPECT_TRUE(holdsNoneOf(text->text(0, password.size())));
        int start = 0, end = 0;
        EXPECT_TRUE(holdsNoneOf(text->textAtOffset(2, QAccessible::WordBoundary, &start, &end)));
        EXPECT_TRUE(holdsNoneOf(text->textAfterOffset(0, QAccessible::CharBoundary, &start, &end)));
    }
    QAccessibleInterface* username = accessible("usernameField");
    ASSERT_NE(username, nullptr);
    EXPECT_EQ(username->text(QAccessible::Name), QStringLiteral("Username"));
    EXPECT_EQ(username->text(QAccessible::Value), QStringLiteral("annika"));

    registering.togglePasswordVisible();
    shown.settle();
    QAccessibleInterface* shownPassword = accessible("passwordField");
    ASSERT_NE(shownPassword, nullptr);
    EXPECT_EQ(shownPassword->text(QAccessible::Value), password);
    ASSERT_NE(shownPassword->textInterface(), nullptr);
    EXPECT_EQ(shownPassword->textInterface()->text(0, password.size()), password);
}

// Whatever the random size, turn, slant and offset of a captcha character, what is drawn of
// it stays inside the box, on a wide and on a narrow window. Each character is drawn alone
// (no noise) at every extreme of its four random numbers: it leaves ink in the box and none
// on the box's edge, where the box would cut it.
TEST_F(ScreenLayout, CaptchaCharactersStayInsideTheirBox) {
    RiddleVerificationScreen captcha(3);
    for (const QSize size : {QSize(1280, 720), QSize(360, 720)}) {
        SCOPED_TRACE(size.width());
        ShownScreen shown(QStringLiteral("auth/RiddleVerificationScreen.qml"), &captcha, size);
        auto* painter = shown.find("captchaPainter");
        ASSERT_NE(painter, nullptr);
        ASSERT_GT(painter->width(), 0);
        const QRectF area = ShownScreen::inScene(painter);
        // The pixels wholly inside the box.
        const QRect box(QPoint(qCeil(area.left()), qCeil(area.top())),
                        QPoint(qFloor(area.right()) - 1, qFloor(area.bottom()) - 1));
        // The widest characters of the alphabet and those that reach lowest and highest.
        const QString code = QStringLiteral("WMQJ27");
        ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](QChar c) { return RiddleVerificationScreen::kAlphabet.contains(c); }));
        painter->setProperty("code", code);
        const int n = code.size();
        for (int i = 0; i < n; ++i) {
            for (int corner = 0; corner < 16; ++corner) {
                QVariantList placements;
                for (int j = 0; j < n; ++j) {
                    placements << (j != i ? QVariant()
                                          : QVariant(QVariantList{double(corner & 1), double((corner >> 1) & 1),
                                                                  double((corner >> 2) & 1), double((corner >> 3) & 1)}));
                }
                painter->setProperty("placements", placements);
                const QImage drawn = shown.window.grabWindow();
                int ink = 0;
                QList<QPoint> onEdge;
                for (int y = box.top(); y <= box.bottom(); ++y) {
                    for (int x = box.left(); x <= box.right(); ++x) {
                        if (qGray(drawn.pixel(x, y)) >= 160) continue;
                        ++ink;
                        if (x == box.left() || x == box.right() || y == box.top() || y == box.bottom()) onEdge << QPoint(x, y);
                    }
                }
                EXPECT_GT(ink, 30) << "character " << i << ", corner " << corner << ": drawn in the box";
                EXPECT_TRUE(onEdge.isEmpty()) << "character " << i << ", corner " << corner << ": cut at "
                                              << onEdge.front().x() - box.left() << "," << onEdge.front().y() - box.top();
            }
        }
    }
}

// A row's title is cut only when the row has no room for it: short and long names, with
// and without the marks beside them, on the list's width, also after the row was first laid
// out narrower (a list's rows are made before the list has its width).
TEST_F(ScreenLayout, ARowsTitleIsWholeWhileTheRowHasRoom) {
    struct Case {
        const char* title;
        bool muted;
        bool blocked;
        bool cut;
    };
    const QList<Case> cases{{"dana44g", false, false, false},
                            {"dana44g", true, false, false},
                            {"Ilkay Ünal", false, true, false},
                            {"w", false, false, false},
                            {"Mmmmmmmmmmmm", false, false, false},
                            {"jo_44 (Mum)", true, true, false},
                            {"A name far too long to stand whole beside the time in one row", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ShownScreen shown(QStringLiteral("conversations/ChatListTile.qml"),
                          {{"title", QString::fromUtf8(c.title)}, {"preview", "No messages yet"}, {"timeText", "Now"},
                           {"muted", c.muted}, {"blocked", c.blocked}},
                          QSize(450, 72));
        ASSERT_TRUE(shown.item);
        auto* title = shown.find<QQuickItem>("rowTitle");
        ASSERT_NE(title, nullptr);
        for (const qreal width : {450.0, 110.0, 450.0}) {
            shown.item->setWidth(width);
            shown.settle();
            if (width < 200) continue;
            EXPECT_EQ(title->property("truncated").toBool(), c.cut) << title->width() << " of " << title->implicitWidth();
        }
    }
}

// The rail's settings button: its tooltip shows on hover and goes when the button is
// clicked, so it never stands over the page the click opened. The pointer's moves are
// handed to the window itself: the offscreen platform tracks no pointer that could hover.
TEST_F(ScreenLayout, TheRailsTooltipGoesWhenItsPageOpens) {
    ParentStatus notParent([] { return std::optional<QString>("user-1"); });
    MainScreen home(notParent, navigator, nullptr, TargetPlatform::windows);
    ShownScreen shown(QStringLiteral("shell/MainScreen.qml"), &home, QSize(1280, 720));
    const auto moveTo = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), shown.window.mapToGlobal(QPointF(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&shown.window, &move);
        shown.settle();
    };
    for (const char* name : {"railSettingsButton", "railContactsButton"}) {
        SCOPED_TRACE(name);
        auto* button = shown.find(name);
        ASSERT_NE(button, nullptr);
        const QPoint centre = ShownScreen::inScene(button).center().toPoint();
        moveTo(centre);
        EXPECT_TRUE(button->property("tipShown").toBool());
        QTest::mouseClick(&shown.window, Qt::LeftButton, {}, centre);
        shown.settle();
        EXPECT_FALSE(button->property("tipShown").toBool()) << "gone once clicked";
        moveTo(centre + QPoint(2, 0));
        EXPECT_FALSE(button->property("tipShown").toBool()) << "not back while the pointer stays";
        moveTo(QPoint(640, 700));
        moveTo(centre);
        EXPECT_TRUE(button->property("tipShown").toBool()) << "back after the pointer left and came again";
        moveTo(QPoint(640, 700));
    }
}

// A window manager resizes the home across the desktop layout's width and again before the
// next layout pass, as a maximising one does through a restart's first frames: each crossing
// hands the home a new list of its sections, and the rail, the section views and the tab bar
// must be whole after it (the views once laid out items the list had already removed).
TEST_F(ScreenLayout, TheHomeOutlivesItsSectionsReplacedBetweenResizes) {
    ParentStatus parent([] { return std::optional<QString>("user-1"); }, []() -> QCoro::Task<bool> { co_return true; });
    QCoreApplication::processEvents();
    ASSERT_TRUE(parent.isParent());
    MainScreen home(parent, navigator, nullptr, TargetPlatform::windows);
    ShownScreen shown(QStringLiteral("shell/MainScreen.qml"), &home, QSize(500, 720));
    ASSERT_TRUE(shown.item);
    ASSERT_FALSE(home.desktop());
    int crossings = 0;
    for (int turn = 0; turn < 13; ++turn) {
        const bool wasDesktop = home.desktop();
        const int wide = turn % 2 == 0 ? 1280 : 500;
        shown.window.resize(wide, 720);
        shown.item->setSize(QSizeF(wide, 720));
        if (home.desktop() != wasDesktop) ++crossings;
        // What the replaced list took away goes now, and the next size comes before any
        // polish has laid the views out again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        shown.item->setSize(QSizeF(wide - 7, 713));
        QCoreApplication::processEvents();
        if (turn % 3 == 2) shown.settle();
    }
    shown.settle();
    EXPECT_EQ(crossings, 13);
    EXPECT_TRUE(home.desktop());
    EXPECT_NE(shown.find("railSettingsButton"), nullptr);
    // Each section's view is loaded, whatever its list was replaced by meanwhile.
    std::function<int(QQuickItem*)> loaded = [&loaded](QQuickItem* item) {
        int n = item->inherits("QQuickLoader") && item->property("status").toInt() == 1 ? 1 : 0;
        for (QQuickItem* child : item->childItems()) n += loaded(child);
        return n;
    };
    EXPECT_GE(loaded(shown.item), 3);
}

// Escape closes the chat open in the split view; the right pane shows its empty state.
TEST_F(ScreenLayout, EscapeClosesTheSplitViewsOpenChat) {
    DesktopLayout layout(nullptr);
    ShownScreen shown(QStringLiteral("shell/DesktopLayout.qml"), &layout, QSize(1280, 720));
    layout.onChatSelected(QStringLiteral("chat-1"), QStringLiteral("user-2"), QStringLiteral("Ben"));
    shown.settle();
    ASSERT_TRUE(layout.hasSelection());
    shown.window.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shown.window));
    // A picture open over the chat takes the Escape: the chat stays.
    MediaViewer::instance().showImage(QStringLiteral("/nowhere/picture.png"), QString(), core::DateTime::now());
    shown.settle();
    QTest::keyClick(&shown.window, Qt::Key_Escape);
    shown.settle();
    EXPECT_TRUE(layout.hasSelection());
    MediaViewer::instance().back();
    shown.settle();
    QTest::keyClick(&shown.window, Qt::Key_Escape);
    shown.settle();
    EXPECT_FALSE(layout.hasSelection());
    EXPECT_TRUE(layout.selectedKeyText().isEmpty());
}

// A group invitation's Decline and Join keep to the end of the row in a wide window,
// whatever the length of the group's name.
TEST_F(ScreenLayout, GroupInviteButtonsSitAtTheRowsEnd) {
    QQmlPropertyMap contacts;
    contacts.insert("groupInvites", QVariantList{QVariantMap{{"conversationId", "g1"},
                                                             {"title", "Elternabend Klasse 8a"},
                                                             {"subtitle", "Invited by @alice"}}});
    for (const char* empty : {"incoming", "outgoing", "contacts"}) contacts.insert(empty, QVariantList{});
    contacts.insert("busy", false);
    contacts.insert("contactsHeader", QStringLiteral("Contacts (0)"));
    contacts.insert("emptyText", QString());
    contacts.insert("query", QString());
    contacts.insert("nicknameDialog", QVariant::fromValue<QObject*>(nullptr));
    ShownScreen shown(QStringLiteral("contacts/FriendsScreen.qml"), &contacts, QSize(1280, 800));
    // A repeated row is in the drawn tree, not among the screen's children.
    const std::function<QQuickItem*(QQuickItem*)> joinIn = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == QLatin1String("joinGroup")) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = joinIn(child)) return found;
        return nullptr;
    };
    QQuickItem* join = joinIn(shown.window.contentItem());
    ASSERT_NE(join, nullptr);
    const QRectF at = ShownScreen::inScene(join);
    EXPECT_GT(at.right(), 1280 - 40) << at.right();
}

// Every icon the screens name is a glyph of the installed icon font, and no screen draws
// an emoji or a symbol character as an icon: those come from colour or fallback fonts that
// Qt Quick's default renderer draws as boxes.
TEST_F(ScreenLayout, IconsAreOutlinesOfTheIconFont) {
    QFont iconFont(QStringLiteral("Material Icons"));
    ASSERT_EQ(QFontInfo(iconFont).family(), QStringLiteral("Material Icons")) << "fonts-material-design-icons-iconfont";
    const QFontMetrics metrics(iconFont);

    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/components/GlyphIcon.qml")));
    std::unique_ptr<QObject> icon(component.create());
    ASSERT_TRUE(icon) << component.errorString().toStdString();
    const QVariantMap codepoints = icon->property("codepoints").toMap();
    ASSERT_GE(codepoints.size(), 20);
    for (auto it = codepoints.cbegin(); it != codepoints.cend(); ++it) {
        const QString glyph = it.value().toString();
        ASSERT_EQ(glyph.size(), 1) << it.key().toStdString();
        EXPECT_TRUE(metrics.inFont(glyph.at(0))) << it.key().toStdString();
    }

    // Arrows, symbols, dingbats and emoji, written out or escaped.
    const QRegularExpression symbol(QStringLiteral(
        "[\\x{2190}-\\x{2BFF}\\x{1F000}-\\x{1FFFF}]|\\\\u2[1-9A-Ba-b][0-9A-Fa-f]{2}|\\\\u\\{1F"));
    int read = 0;
    for (const QString& path : test::qmlFiles()) {
        QFile file(qmlResourceFolder() + QLatin1Char('/') + path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ++read;
        const QString text = QString::fromUtf8(file.readAll());
        int line = 0;
        for (const QString& row : text.split(QLatin1Char('\n'))) {
            ++line;
            if (row.trimmed().startsWith(QLatin1String("//"))) continue;
            EXPECT_FALSE(symbol.match(row).hasMatch()) << file.fileName().toStdString() << ":" << line << ": "
                                                         << row.trimmed().toStdString();
        }
    }
    EXPECT_GT(read, 20);
}

}  // namespace
}  // namespace velm::app
