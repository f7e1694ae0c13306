// The send previews of shared content drawn over the real conversation screen with the
// application's dialog view: a shared picture's preview, a shared batch's gallery, the
// video quality choice and "Image Too Large", in both themes and without a warning; the
// drawn send button sends. The dialogs follow the theme over a backdrop that darkens the page. With VELM_SCREENSHOT_DIR set it writes share-image-preview,
// share-gallery-preview, share-video-quality, share-image-too-large and
// share-video-over-send-limit (-light, -dark)
// there (scripts/screenshots-share-previews runs it under Xvfb).
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "tests/support/event_wait.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "velm_rodavuz/screens/chat/gallery_media_preview.h"
#include "velm_rodavuz/screens/chat/scroll_anchor.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

using namespace velm;
using namespace velm::app;
using test::ChatDbFixture;
using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;

namespace share_previews_view_test {

// The conversation screen with the dialog view above it, as the root view declares them.
const QByteArray kFrame =
    "import QtQuick\n"
    "import QtQuick.Controls.Material\n"
    "Rectangle {\n"
    "    id: frame\n"
    "    required property QtObject model\n"
    "    required property QtObject colors\n"
    "    required property QtObject dialogs\n"
    "    color: colors.background\n"
    "    Material.theme: colors.dark ? Material.Dark : Material.Light\n"
    "    Material.accent: colors.primary\n"
    "    Material.primary: colors.surface\n"
    "    Material.background: colors.background\n"
    "    Material.foreground: colors.onBackground\n"
    "    ChatScreen { anchors.fill: parent; model: frame.model; colors: frame.colors }\n"
    "    DialogView { dialogs: frame.dialogs; colors: frame.colors; anchors.centerIn: parent }\n"
    "}\n";

// Stands in for a real send: it notes what was sent and reports success. The text is taken by
// value so that the coroutine owns it; the log is a plain pointer and has to outlive the task,
// which the fixture's member does.
QCoro::Task<bool> sentAs(QStringList* log, QString what) {
    *log << what;
    co_return true;
}

// Builds a conversation screen on a test database, draws it in a real window and stands in for the
// image and video sends. A test calls openAndShow, acts on the state or on drawn items, and calls
// draw or waitUntil to let the result appear, since nothing here advances by itself.
class SharePreviewsViewTest : public test::ProviderTest {
protected:
    SharePreviewsViewTest() {
        // Capturing starts before anything else is set up, and the clear drops what was held
        // already, so the check at the end of a test counts warnings from here on.
        qtWarnings.install();
        qtWarnings.clear();
        // Code that asks for the installed scheduler now gets this one, whose frames pass when
        // pump() calls frameDrawn(). Without it, work waiting for a frame would not follow the
        // test's rounds.
        FrameScheduler::install(&frames);
        DraftService::instance().init(chat::AccountId(kOwnerA));
        // Scroll positions are kept outside the screen, and both tests open the same chat, so
        // positions left by an earlier test are dropped here.
        scroll_anchor::forgetAll();
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben Okafor", "system"));
        db().createChat(ChatDbFixture::direct(kChat1, kOwnerB));
        // The sends are replaced before any screen is opened, because open() hands services to the
        // state's constructor.
        services.sendImage = [this](QString, QString path, std::optional<QString> caption, chat::MessageService::MediaMessageOptions) {
            // An absent caption is noted as "-", which keeps it apart from an empty one:
            // "one.png|-" against "one.png|".
            return sentAs(&sent, QFileInfo(path).fileName() + "|" + caption.value_or("-"));
        };
        services.sendVideo = [this](QString, QString path, std::optional<QString> caption, std::optional<QString>,
                                    chat::MessageService::MediaMessageOptions) {
            return sentAs(&sent, QFileInfo(path).fileName() + "|" + caption.value_or("-"));
        };
    }
    // Undoes the process-wide settings of the constructor. The scheduler has to be uninstalled
    // here because frames, a member, is destroyed right after this body and the installed pointer
    // would dangle.
    ~SharePreviewsViewTest() override {
        FrameScheduler::install(nullptr);
        DraftService::instance().init(std::nullopt);
        qtWarnings.restore();
    }
    // A picture with something to see: a sky, a hill and a sun.
    QString photo(const QString& name, int w, int h, QColor sky) {
        QImage image(w, h, QImage::Format_RGB32);
        QPainter p(&image);
        QLinearGradient g(0, 0, 0, h);
        g.setColorAt(0, sky);
        g.setColorAt(1, sky.lighter(160));
        p.fillRect(image.rect(), g);
        p.setBrush(QColor(0xFF, 0xC1, 0x07));
        p.setPen(Qt::NoPen);
        // The sun sits at three quarters of the width and a quarter of the height: for 1200 x 800
        // its centre is (900, 200) and its radius 100.
        p.drawEllipse(QPoint(w * 3 / 4, h / 4), h / 8, h / 8);
        p.setBrush(QColor(0x38, 0x8E, 0x3C));
        // The hill's centre lies below the lower edge so that just its top shows: for a height of
        // 800 the centre is at 933 and the vertical radius 400, which puts the crest at 533.
        p.drawEllipse(QPoint(w / 3, h + h / 6), w * 2 / 3, h / 2);
        p.end();
        const QString path = dirs.file(name);
        // A failed save marks the test as failed but still returns the path, so the caller goes on
        // with a file that may not exist.
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    QString sparse(const QString& name, qint64 bytes) { return test::sparseFile(dirs.file(name), bytes); }
    // The chat and contact are set here whatever the caller's config holds, so tests fill in just
    // the shared content. They must match the rows the constructor inserted.
    std::unique_ptr<ChatScreenState> open(ChatScreenConfig c) {
        c.contactName = QStringLiteral("Ben Okafor");
        c.chatId = kChat1;
        c.contactId = kOwnerB;
        // A new scope for each screen keeps provider state from passing between openings. The
        // assignment destroys the former scope, so the screen built on it has to be gone first;
        // the tests see to that by ending the block or loop pass that holds it.
        screenScope = std::make_unique<core::ProviderScope>();
        return std::make_unique<ChatScreenState>(ChatScreenState::Host{*screenScope, navigator, snacks, frames, &dialogs},
                                                 c, services);
    }
    // One round lets queued work settle, reports a drawn frame to those waiting for one, and then
    // delivers Qt's events. Each step can queue work for another, for instance a frame callback
    // that starts a coroutine, hence several rounds.
    void pump(int rounds = 6) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            frames.frameDrawn();
            QCoreApplication::processEvents();
        }
    }
    // The screen opened with the shared content and drawn.
    struct Shown {
        // The order of these members matters: they are destroyed from the last to the first, so
        // the view goes before its window and engine, and the state it binds to goes last. With
        // the state first to go, bindings would read a dead object.
        std::unique_ptr<ChatScreenState> state;
        std::unique_ptr<QQmlEngine> engine = std::make_unique<QQmlEngine>();
        std::unique_ptr<QQuickWindow> window = std::make_unique<QQuickWindow>();
        std::unique_ptr<QObject> view;
        // Null when no preview is open. The state has to be set before this is called.
        SendPreviewPage* page() const { return state->sharedMedia().previews().page(); }
    };
    // The state is made first because the view takes it as its required model. The colours are
    // held by reference from the QML side, so the caller declares them before the Shown and lets
    // them outlive it.
    Shown openAndShow(ChatScreenConfig c, ThemeColors& colors) {
        Shown s;
        s.state = open(std::move(c));
        s.view = show(*s.engine, *s.window, colors, *s.state);
        return s;
    }
    std::unique_ptr<QObject> show(QQmlEngine& engine, QQuickWindow& window, ThemeColors& colors, ChatScreenState& state) {
        // The names given here must match the required properties of kFrame; a required property
        // left unset makes the component's creation fail.
        std::unique_ptr<QObject> object = test::showThemedScreen(
            engine, window, kFrame,
            {{"model", QVariant::fromValue<QObject*>(&state)},
             {"colors", QVariant::fromValue<QObject*>(&colors)},
             {"dialogs", QVariant::fromValue<QObject*>(&dialogs)}},
            QSize(720, 1000));
        // The shared content is handed over a delay after the first frame. Eight rounds bring the
        // screen past that point, so callers can look for the page or dialog right after showing.
        draw(window, 8);
        return object;
    }
    // Grabbing makes the window render its scene now; the image itself is thrown away. The pump
    // that follows then reports that frame to the scheduler, in the order a running program would
    // see.
    void draw(QQuickWindow& window, int rounds = 3) {
        for (int i = 0; i < rounds; ++i) {
            window.grabWindow();
            pump(1);
        }
    }
    void save(QQuickWindow& window, const QString& name, bool dark) { test::saveScreenshot(window, name, dark); }
    // More than one item can carry the same object name, such as the parts of a page that is
    // hidden. isVisible() also takes hidden parents into account, so the first item truly shown is
    // returned, or null when there is none.
    static QQuickItem* named(QObject& root, const char* objectName) {
        for (QQuickItem* item : root.findChildren<QQuickItem*>(QString::fromLatin1(objectName)))
            if (item->isVisible()) return item;
        return nullptr;
    }
    void click(QQuickWindow& window, QQuickItem* item) {
        // ASSERT leaves this helper and not the test, so after a missing item the test goes on
        // with the failure recorded and no click made.
        ASSERT_NE(item, nullptr);
        // Mouse events take window coordinates, so the item's centre is mapped from its own system
        // to the scene. The press goes through the window's normal delivery: an item lying over
        // the button would receive it instead.
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, at.toPoint());
        draw(window, 2);
    }

    std::unique_ptr<core::ProviderScope> screenScope;
    FrameScheduler frames;
    Navigator navigator;
    SnackBarHost snacks;
    // Built from navigator, so it has to be declared after it.
    DialogService dialogs{navigator};
    ChatScreenServices services;
    QStringList sent;
    test::QtWarningCapture qtWarnings;
};

TEST_F(SharePreviewsViewTest, ThePreviewsAndDialogsAreDrawnInBothThemesAndTheDrawnSendSends) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        // Both themes run on one fixture. Sends noted in the light pass would otherwise still be
        // in the list when the dark pass compares it.
        sent.clear();

        // A shared picture: its preview over the conversation, sent with its caption.
        {
            ChatScreenConfig c;
            c.sharedImagePath = photo("harbour.png", 1200, 800, QColor(0x42, 0x8B, 0xCA));
            Shown shown = openAndShow(c, colors);
            ASSERT_TRUE(shown.view);
            auto* image = qobject_cast<ImagePreviewScreen*>(shown.page());
            ASSERT_NE(image, nullptr);
            image->setCaption(QStringLiteral("Harbour at sunrise"));
            // At standard quality the send can hand over a compressed copy under another name.
            // With HD on, the check below expects the picture to leave under its own name,
            // harbour.png.
            image->toggleHd();
            draw(*shown.window);
            save(*shown.window, QStringLiteral("share-image-preview"), dark);
            click(*shown.window, named(*shown.view, "sendButton"));
            // The send reaches the service after the page has closed and a frame has passed, so
            // the condition draws a frame itself each time it is asked. Waiting without drawing
            // would not get there.
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return !sent.isEmpty();
            }));
            EXPECT_EQ(sent, QStringList({"harbour.png|Harbour at sunrise"}));
            EXPECT_EQ(shown.page(), nullptr);
            // The snack bar from the HD switch belongs to the fixture and would otherwise still
            // show in the pictures taken next.
            snacks.hide();
        }

        // A shared batch: the gallery at its second item, which the drawn button removes.
        {
            ChatScreenConfig c;
            c.sharedFiles = {QVariantMap{{"path", photo("one.png", 900, 1200, QColor(0xE5, 0x73, 0x73))}, {"isImage", true}},
                             QVariantMap{{"path", photo("two.png", 1200, 800, QColor(0x5C, 0x6B, 0xC0))}, {"isImage", true}},
                             QVariantMap{{"path", sparse("walk.mp4", 4 << 20)}, {"isImage", false}}};
            Shown shown = openAndShow(c, colors);
            ASSERT_TRUE(shown.view);
            auto* gallery = qobject_cast<GalleryMediaPreviewScreen*>(shown.page());
            ASSERT_NE(gallery, nullptr);
            // The drawn remove button acts on the item in view, here two.png, and leaves two of
            // three.
            gallery->setCurrentIndex(1);
            gallery->setCaption(QStringLiteral("Weekend"));
            draw(*shown.window);
            save(*shown.window, QStringLiteral("share-gallery-preview"), dark);
            click(*shown.window, named(*shown.view, "removeItem"));
            EXPECT_EQ(gallery->count(), 2);
            // Leaves without sending; the draw after it lets the page close, and the gallery
            // pointer is not used again.
            gallery->back();
            draw(*shown.window);
        }

        // A 150 MB video asks for a quality first; a 31 MB picture is refused.
        struct Dialog {
            const char* shot;
            const char* title;
            // A function and not a ready path, because the file is made through the fixture when
            // its case runs.
            std::function<void(ChatScreenConfig&)> share;
        };
        const std::vector<Dialog> asked{
            {"share-video-quality", "Video Quality",
             [this](ChatScreenConfig& c) { c.sharedVideoPath = sparse("concert.mp4", qint64(150) << 20); }},
            {"share-image-too-large", "Image Too Large",
             [this](ChatScreenConfig& c) { c.sharedImagePath = sparse("scan.jpg", qint64(31) << 20); }}};
        for (const Dialog& d : asked) {
            SCOPED_TRACE(d.title);
            ChatScreenConfig c;
            d.share(c);
            Shown shown = openAndShow(c, colors);
            ASSERT_TRUE(shown.view);
            ASSERT_EQ(dialogs.title(), QString::fromUtf8(d.title));
            save(*shown.window, QString::fromUtf8(d.shot), dark);
            // Closes the dialog without choosing any of its buttons. For the video this must count
            // as a cancelled quality choice, so no preview may follow, and handle 0 means that no
            // dialog is left.
            dialogs.dismiss(dialogs.currentHandle());
            draw(*shown.window);
            EXPECT_EQ(shown.page(), nullptr);
            EXPECT_EQ(dialogs.currentHandle(), 0);
        }

        // Still 150 MB after the quality choice (this desktop compresses nothing): refused
        // before its preview, with the most one send carries.
        {
            ChatScreenConfig c;
            c.sharedVideoPath = sparse("concert.mp4", qint64(150) << 20);
            Shown shown = openAndShow(c, colors);
            ASSERT_TRUE(shown.view);
            ASSERT_EQ(dialogs.title(), QStringLiteral("Video Quality"));
            dialogs.answer(dialogs.currentHandle(), QStringLiteral("Low"));
            // The refusal comes after the attempt to compress, so it is not there yet when
            // answer() returns.
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return dialogs.title() == u"Video Too Large";
            }));
            EXPECT_EQ(dialogs.message(), QStringLiteral("The shared video (150.0 MB) exceeds the maximum size of 50 MB."));
            draw(*shown.window);
            save(*shown.window, QStringLiteral("share-video-over-send-limit"), dark);
            dialogs.answer(dialogs.currentHandle(), QStringLiteral("OK"));
            draw(*shown.window);
            EXPECT_EQ(shown.page(), nullptr);
            EXPECT_EQ(dialogs.currentHandle(), 0);
        }

        // A shared contact card waits for its confirmation; the compression's dialog stands
        // over it until closed.
        {
            ChatScreenConfig c;
            c.sharedContact = QVariantMap{{"name", "Ada Lovelace"}, {"phones", QVariantList{"+44 20 7946 0000"}}};
            Shown shown = openAndShow(c, colors);
            ASSERT_TRUE(shown.view);
            ASSERT_EQ(dialogs.kind(), "contact_send");
            // No title, no buttons and not dismissible: this dialog can be removed just through
            // the handle returned here, so the handle is kept. The contact question beneath stays
            // unanswered meanwhile.
            const int progress = dialogs.showProgress(DialogRequest{QString(), QStringLiteral("Compressing video..."), {},
                                                                    false, QStringLiteral("progress"),
                                                                    QStringLiteral("This may take a moment")});
            draw(*shown.window);
            dialogs.closeProgress(progress);
            draw(*shown.window);
            // With the progress dialog gone, the current handle has to be the contact question's
            // again. Cancelling it must leave no dialog at all.
            dialogs.answer(dialogs.currentHandle(), QStringLiteral("Cancel"));
            draw(*shown.window);
            EXPECT_EQ(dialogs.currentHandle(), 0);
        }
    }
    // Checked once after both themes, so a QML warning from any block above fails the test and is
    // printed in the message.
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

// The dialog service's dialog and the header menu's "Clear Chat" are drawn in the theme, their
// buttons readable on them, and the backdrop darkens the page behind them in both themes.
TEST_F(SharePreviewsViewTest, DialogsAreDrawnInTheThemeOverADarkenedPage) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ThemeColors colors;
        colors.setDark(dark);
        Shown shown = openAndShow(ChatScreenConfig{}, colors);
        ASSERT_TRUE(shown.view);
        // Left of the centred dialogs, over the empty conversation.
        const QPoint beside(8, 500);
        // The colour beside the dialogs is taken before any of them opens and serves as the base
        // for the backdrop check. The window is 720 x 1000, so the point is 8 pixels from the left
        // edge at half height.
        const QColor page = shown.window->grabWindow().pixelColor(beside);

        struct Case {
            const char* name;
            const char* objectName;
            const char* button;
            // Opening and closing differ by case: the service's dialog is driven by a question and
            // its answer, the header's by calling the popup's own methods.
            std::function<void(QObject&)> open;
            std::function<void(QObject&)> close;
        };
        // Declared outside the cases because the question asked in one function has to stay alive
        // until the other function answers it and waits for its result. Each emplace replaces the
        // finished task of the case before.
        std::optional<test::PendingTask<std::optional<QString>>> asking;
        const std::vector<Case> cases{
            {"removing a linked device", "dialogView", "Remove",
             [&](QObject&) {
                 asking.emplace(dialogs.ask(DialogRequest{QStringLiteral("Remove Windows PC?"),
                                                          QStringLiteral("Windows PC stops being one of your devices."),
                                                          {QStringLiteral("Cancel"), QStringLiteral("Remove")}}));
             },
             [&](QObject&) {
                 // The task ends with the text of the chosen button, so answering before waiting
                 // is essential: nobody else answers and the wait would run out.
                 dialogs.answer(dialogs.currentHandle(), QStringLiteral("Cancel"));
                 ASSERT_TRUE(asking->wait());
                 EXPECT_EQ(asking->value().value_or(QString()), QStringLiteral("Cancel"));
             }},
            {"opening a link", "dialogView", "Open Link",
             [&](QObject&) {
                 asking.emplace(dialogs.ask(DialogRequest{QStringLiteral("Open Link"),
                                                          QStringLiteral("Are you sure you want to open this link?"),
                                                          {QStringLiteral("Cancel"), QStringLiteral("Open Link")},
                                                          true,
                                                          QStringLiteral("open_link"),
                                                          QStringLiteral("https://school.example/trip")}));
             },
             [&](QObject&) {
                 dialogs.answer(dialogs.currentHandle(), QStringLiteral("Cancel"));
                 ASSERT_TRUE(asking->wait());
             }},
            {"clear chat", "clearChatDialog", "Clear Chat",
             [](QObject& dialog) { QMetaObject::invokeMethod(&dialog, "open"); },
             [](QObject& dialog) { QMetaObject::invokeMethod(&dialog, "close"); }}};
        // The header's menu and its Clear Chat dialog are made when first opened: once
        // through the menu, as the user opens them.
        {
            auto* more = shown.view->findChild<QObject*>(QStringLiteral("chatHeaderMenu"));
            ASSERT_NE(more, nullptr);
            // Emits the button's signal directly, without a mouse press. The menu list can be
            // found by name just after this, since the first click creates it.
            QMetaObject::invokeMethod(more, "clicked");
            auto* menu = shown.view->findChild<QObject*>(QStringLiteral("chatHeaderMenuList"));
            ASSERT_NE(menu, nullptr);
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return menu->property("opened").toBool();
            }));
            QObject* clearEntry = nullptr;
            // The text alone is not enough, because a label inside an entry can carry the same
            // words. Asking for a triggered() signal as well picks the entry itself.
            for (QObject* entry : menu->findChildren<QObject*>())
                if (entry->property("text").toString() == QStringLiteral("Clear Chat") && entry->metaObject()->indexOfSignal("triggered()") >= 0)
                    clearEntry = entry;
            ASSERT_NE(clearEntry, nullptr);
            QMetaObject::invokeMethod(clearEntry, "triggered");
            // Emitting triggered by hand does not close the menu as a real choice would, so it is
            // closed here.
            QMetaObject::invokeMethod(menu, "close");
            auto* clearDialog = shown.view->findChild<QObject*>(QStringLiteral("clearChatDialog"));
            ASSERT_NE(clearDialog, nullptr) << "the menu's Clear Chat opens its dialog";
            QMetaObject::invokeMethod(clearDialog, "close");
            // Both popups must have finished their closing transitions; one still fading would lie
            // over the first case's dialog and darken its backdrop.
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return !clearDialog->property("visible").toBool() && !menu->property("visible").toBool();
            }));
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto* dialog = shown.view->findChild<QObject*>(QString::fromLatin1(c.objectName));
            ASSERT_NE(dialog, nullptr);
            c.open(*dialog);
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return dialog->property("opened").toBool();
            }));
            draw(*shown.window);
            auto* background = dialog->property("background").value<QQuickItem*>();
            ASSERT_NE(background, nullptr);
            const QColor fill = background->property("color").value<QColor>();
            // Lightness runs from 0 to 255, so 128 splits it in the middle: a white fill, 255,
            // passes in the light theme and fails in the dark one.
            EXPECT_EQ(fill.lightness() < 128, dark) << fill.name().toStdString();

            QQuickItem* button = test::dialogButton(*dialog, QString::fromLatin1(c.button));
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isEnabled());
            const QColor label = button->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>();
            // The difference is taken without its sign because the label is the darker one in one
            // theme and may be the lighter one in the other. A label of 90 on a fill of 255
            // differs by 165 and passes; 180 on 255 differs by 75 and fails.
            EXPECT_GT(std::abs(label.lightness() - fill.lightness()), 100)
                << label.name().toStdString() << " on " << fill.name().toStdString();

            if (QByteArray(c.name) == "opening a link") {
                // The address in its own selectable box, in the primary colour.
                auto* address = shown.view->findChild<QQuickItem*>(QStringLiteral("openLinkText"));
                ASSERT_NE(address, nullptr);
                EXPECT_TRUE(address->isVisible());
                EXPECT_EQ(address->property("text").toString(), QStringLiteral("https://school.example/trip"));
                EXPECT_TRUE(address->property("selectByMouse").toBool());
                EXPECT_EQ(address->property("color").value<QColor>(), colors.primary());
            }
            // The same pixel as before, now with the dialog open. It must be strictly darker, so
            // the page's own colour cannot be pure black, which nothing could darken.
            const QColor dimmed = shown.window->grabWindow().pixelColor(beside);
            EXPECT_LT(dimmed.lightness(), page.lightness())
                << dimmed.name().toStdString() << " over " << page.name().toStdString();
            c.close(*dialog);
            // Two cases share the one dialogView object, so the next question may be asked after
            // this one has fully disappeared; "opened" would otherwise describe the old dialog.
            ASSERT_TRUE(test::waitUntil([&] {
                draw(*shown.window, 1);
                return !dialog->property("visible").toBool();
            }));
        }

        // A menu is a popup too: the header's follows the theme.
        auto* menu = shown.view->findChild<QObject*>(QStringLiteral("chatHeaderMenuList"));
        ASSERT_NE(menu, nullptr);
        QMetaObject::invokeMethod(menu, "open");
        ASSERT_TRUE(test::waitUntil([&] {
            draw(*shown.window, 1);
            return menu->property("opened").toBool();
        }));
        auto* menuBackground = menu->property("background").value<QQuickItem*>();
        ASSERT_NE(menuBackground, nullptr);
        const QColor menuFill = menuBackground->property("color").value<QColor>();
        EXPECT_EQ(menuFill.lightness() < 128, dark) << menuFill.name().toStdString();
        QMetaObject::invokeMethod(menu, "close");
        // The menu's closing is awaited before the window and its view are destroyed at the end of
        // this pass.
        ASSERT_TRUE(test::waitUntil([&] {
            draw(*shown.window, 1);
            return !menu->property("visible").toBool();
        }));
    }
    EXPECT_TRUE(qtWarnings.lines().isEmpty()) << qtWarnings.lines().join('\n').toStdString();
}

}  // namespace share_previews_view_test
