// Pictures of the contact page's media tabs over a chat of 600 media items (pictures with
// their files, PDFs, links), its item menu and selection, the gallery over it, and the
// document preview, in both themes: scripts/screenshots-profile-media under Xvfb.
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/screens/chat/media_gallery_zoom.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include "tests/support/event_wait.h"
#include "tests/support/qt_warning_capture.h"
#include "tests/velm_chat/database/chat_db_fixture.h"
#include "tests/velm_chat/providers/provider_fixture.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace profile_media_shots_test {

using test::kChat1;
using test::kOwnerA;
using test::kOwnerB;
using test::testId;

// The constructor fills one database and one media folder, and each test then runs its light and
// dark passes over that same data. Every pass builds its own ContactPage, engine and window, so
// selection, tab and gallery state do not carry over from one theme to the next.
class ProfileMediaShots : public test::ProviderTest {
protected:
    ProfileMediaShots() {
        // Must come before the loop, because picture() asks the resolver where each stored path
        // lies on disk.
        run(chat::MediaPathResolver::initialize());
        db().createChat(test::ChatDbFixture::direct(kChat1, kOwnerB));
        db().upsertUser(chat::UsersCompanion::insert(kOwnerB, "ben", "Ben Hale", "system"));
        // One transaction around the loop means a single commit for all 600 rows instead of one
        // for each.
        db().transaction([&] {
            // The order of the cases matters: a multiple of 7 is a link even when it is also a
            // multiple of 10, so 70 is a link and not a document. That gives 85 links, 60 - 8 = 52
            // documents and 463 pictures, the count the first test waits for. Multiples of 3 come
            // from kOwnerA, the current user of the page.
            for (int n = 1; n <= 600; ++n) {
                auto m = test::ChatDbFixture::message(n, kChat1, n % 3 ? kOwnerB : kOwnerA);
                // The rows are one hour apart and rise with n: row 600 is dated now, row 1 is 599
                // hours old. This spreads them over about 25 days.
                m.createdAt = core::DateTime::nowUtc().addSeconds(-3600LL * (600 - n));
                if (n % 7 == 0) {
                    m.type = QStringLiteral("text");
                    m.content = QStringLiteral("The worksheet is at https://velm.app/sheets/%1").arg(n);
                } else if (n % 10 == 0) {
                    m.type = QStringLiteral("document");
                    m.content = QString();
                    m.originalFilename = QStringLiteral("Worksheet %1.pdf").arg(n);
                    // The size exists only in the row, for example 27310 for n = 10; the file that
                    // picture() writes is a few bytes long.
                    m.mediaSize = 20000 + n * 731;
                    m.mediaPath = picture(n, QStringLiteral("document_messages/worksheet-%1.pdf").arg(n), false);
                    m.downloadStatus = QStringLiteral("completed");
                } else {
                    m.type = QStringLiteral("image");
                    // Row 11 has a caption and row 12 has none. Rows 77 and 110 never get here,
                    // being a link and a document.
                    m.content = n % 11 == 0 ? QStringLiteral("Field trip, day %1").arg(n) : QString();
                    m.mediaPath = picture(n, QStringLiteral("image_messages/%1.jpg").arg(n), true);
                    m.downloadStatus = QStringLiteral("completed");
                }
                db().insert(m);
            }
        });
    }
    // A stored path with a file: a picture of its own colour, or a small PDF.
    static QString picture(int n, const QString& stored, bool image) {
        // The file goes to the resolved path, but the function returns the stored one, since that
        // is what belongs in the message row.
        const QString path = chat::MediaPathResolver::resolve(stored);
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!image) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("%PDF-1.4\n%%EOF\n");
            return stored;
        }
        QImage picture(480, 360, QImage::Format_RGB32);
        // 37 shares no factor with 360, so the hue repeats only after 360 items: n = 1 gives 37
        // and n = 10 gives 370 % 360 = 10. Neighbouring cells are therefore easy to tell apart in
        // the grid.
        picture.fill(QColor::fromHsv((n * 37) % 360, 140, 225));
        // Draws white squares of 20 pixels in the middle 200 by 240 area. Integer division gives
        // the square's column and row, and n shifts the diagonal pattern.
        for (int y = 60; y < 300; ++y)
            for (int x = 140; x < 340; ++x)
                if ((x / 20 + y / 20 + n) % 3 == 0) picture.setPixel(x, y, qRgb(255, 255, 255));
        picture.save(path, "JPEG", 85);
        return stored;
    }
    static void settleFrames(QQuickWindow& window) {
        // The condition is never true, so this runs the event loop for the whole timeout, giving
        // image loading and animations time to finish. The grabs afterwards force complete frames,
        // so changes that one frame triggers are drawn by a later one.
        test::waitUntil([] { return false; }, 500);
        for (int frame = 0; frame < 3; ++frame) window.grabWindow();
    }
    // Ben's page over the chat, with the dialogs and snack bars it reports to.
    struct ContactPage {
        // The order of the members matters. dialogs is built with navigator, so navigator comes
        // first; screen comes last and is destroyed first, while the objects its host callbacks
        // return are still alive.
        Navigator navigator;
        DialogService dialogs{navigator};
        SnackBarHost snacks;
        std::unique_ptr<ContactInfoScreen> screen;
    };
    static std::unique_ptr<ContactPage> contactPage() {
        auto page = std::make_unique<ContactPage>();
        ContactInfoScreen::Host host;
        // The callbacks capture the raw address of the page. It stays valid after the return
        // because the page lives on the heap and only the unique_ptr moves.
        host.navigator = [p = page.get()]() -> Navigator& { return p->navigator; };
        host.snackBars = [p = page.get()]() -> SnackBarHost& { return p->snacks; };
        host.dialogs = [p = page.get()]() -> DialogService& { return p->dialogs; };
        ContactInfoServices services;
        // These stand in for lookups the page would otherwise make: no block scope, no avatar
        // address, and kOwnerA as the signed-in user.
        services.blockScope = [](QString) -> QCoro::Task<std::optional<chat::BlockScope>> { co_return std::nullopt; };
        services.avatarUrl = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
        services.currentUserId = []() { return std::optional<QString>(kOwnerA); };
        page->screen = std::make_unique<ContactInfoScreen>(host, kOwnerB, QStringLiteral("Ben Hale"), kChat1, services);
        return page;
    }
    static QQuickItem* child(QObject* view, const char* name) {
        // Gives null when no item has that object name, so callers assert the result before using
        // it.
        return view->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    QString out = qEnvironmentVariable("VELM_SCREENSHOT_DIR");
};

TEST_F(ProfileMediaShots, TabsMenusSelectionGalleryAndDocumentPreviewInBothThemes) {
    if (out.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    // Installed before the first window is created and checked after both themes, so a Qt warning
    // such as a failed QML binding makes the test fail even when the pictures were saved.
    test::QtWarningCapture warnings;
    warnings.install();
    const QSize size(460, 860);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Declared ahead of the engine and window, so the screen model outlives the QML that is
        // bound to it.
        const std::unique_ptr<ContactPage> contact = contactPage();
        ContactInfoScreen& screen = *contact->screen;
        screen.start();
        settle();
        ProfileMediaTabs& tabs = screen.media();
        // The lists are read on a worker.
        ASSERT_TRUE(test::waitUntil([&] { settle(); return tabs.lists().images.size() == 463u; }, 15000));
        // Checks the model behind the grid separately from the lists waited for above. Both
        // numbers depend on the constructor's rules and have to change with them.
        ASSERT_EQ(tabs.images().size(), 463);

        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        auto view = test::showThemedScreen(
            engine, window, test::themedScreenFrame("ContactInfoScreen", "model"),
            {{"model", QVariant::fromValue<QObject*>(&screen)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}, size);
        ASSERT_TRUE(view);
        QQuickItem* body = child(view.get(), "contactInfoBody");
        QQuickItem* grid = child(view.get(), "profileMediaGrid");
        QQuickItem* overlays = child(view.get(), "profileMediaOverlays");
        ASSERT_TRUE(body && grid && overlays);
        // The header scrolled away: the tabs and the grid fill the page.
        body->setProperty("contentY", 262);
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("profile-media-grid"), dark);

        // Pressing and holding the fifth picture.
        const qreal cell = grid->width() / 3;
        // Cells lie in the grid's content, which scrolls with the page.
        auto* cells = grid->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(cells);
        // In a grid of three columns, index 4 lies in row 4 / 3 = 1 and column 4 % 3 = 1, so its
        // upper left corner is at (cell, cell). The point is mapped to the overlay item because
        // the menu is placed within that item's size.
        const QPointF at = cells->mapToItem(overlays, QPointF(cell, cell));
        tabs.showItemMenu(0, 4, QRectF(at, QSizeF(cell, cell)), overlays->size());
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("profile-media-menu"), dark);
        // The list is a copy, so it stays valid while choosing an entry changes the menu.
        // Searching by label keeps the test independent of the entries' order.
        const QVariantList entries = tabs.menu().value("entries").toList();
        for (int i = 0; i < entries.size(); ++i)
            if (entries[i].toMap().value("label") == QStringLiteral("Select")) tabs.chooseMenuEntry(i);
        ASSERT_TRUE(tabs.selectionMode());
        for (int i : {0, 2, 7}) tabs.tapItem(0, i);
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("profile-media-selection"), dark);
        // What tapItem does depends on the mode. The selection has to be cleared here so that the
        // later tap on item 9 opens the gallery.
        tabs.clearSelection();

        tabs.setTab(2);
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("profile-media-documents"), dark);
        tabs.setTab(3);
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("profile-media-links"), dark);

        tabs.setTab(0);
        tabs.tapItem(0, 9);
        ASSERT_EQ(tabs.gallery().state(), "viewer");
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("gallery-image"), dark);
        // A double click's zoom, 2.5x around the picture's upper left quarter.
        tabs.gallery().zoom().doubleTap(overlays->width() / 4, overlays->height() / 4);
        // Waits for the zoom animation's length plus one frame, so the picture shows the final
        // scale and not a step on the way.
        settle(MediaGalleryZoom::kAnimationMs + MediaGalleryZoom::kFrameMs);
        settleFrames(window);
        ASSERT_TRUE(tabs.gallery().zoom().zoomed());
        test::saveScreenshot(window, QStringLiteral("gallery-zoomed"), dark);
        // Moves to the next picture while still zoomed. No shot is taken, but a warning raised by
        // the change would fail the test at its end.
        tabs.gallery().setIndex(tabs.gallery().index() + 1);
        settleFrames(window);
        tabs.gallery().close();
        // The window is used again for the document preview, so the contact page has to leave it
        // first.
        view.reset();

        // A document before it is sent.
        FrameScheduler frames;
        // Name, type and size are passed in, so the test creates no such file. The preview is
        // declared before the QML page and outlives it.
        DocumentPreviewScreen preview(QStringLiteral("/tmp/Klassenfahrt Plan.pdf"), QStringLiteral("Klassenfahrt Plan.pdf"),
                                      QStringLiteral("application/pdf"), 1572864, {}, frames);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/velm/qml/chat/DocumentPreviewScreen.qml")));
        std::unique_ptr<QObject> page(component.createWithInitialProperties(
            {{"page", QVariant::fromValue<QObject*>(&preview)}, {"colors", QVariant::fromValue<QObject*>(&colors)}}));
        ASSERT_TRUE(page) << component.errorString().toStdString();
        auto* item = qobject_cast<QQuickItem*>(page.get());
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(size));
        settleFrames(window);
        test::saveScreenshot(window, QStringLiteral("document-preview"), dark);
    }
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    warnings.restore();
}

// "Select all" on the pictures and "Save": the "Saving…" dialog is drawn and the window goes
// on drawing while the copies run on a worker, until the summary.
TEST_F(ProfileMediaShots, SavingHundredsOfPicturesShowsTheSavingDialogWhileTheWindowDraws) {
    if (out.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "VELM_SCREENSHOT_DIR is not set or there is no X display";
    test::QtWarningCapture warnings;
    warnings.install();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const std::unique_ptr<ContactPage> contact = contactPage();
        ContactInfoScreen& screen = *contact->screen;
        DialogService& dialogs = contact->dialogs;
        SnackBarHost& snacks = contact->snacks;
        screen.start();
        settle();
        ProfileMediaTabs& tabs = screen.media();
        // Takes any load of 200 or more pictures, enough for saving to span several frames. The
        // summary check below uses the actual number and not a fixed one.
        ASSERT_TRUE(test::waitUntil([&] { settle(); return tabs.images().size() >= 200; }, 15000));

        ThemeColors colors;
        colors.setDark(dark);
        QQmlEngine engine;
        QQuickWindow window;
        // The dialog view is added next to the screen because the saving dialog comes from
        // DialogService and not from the page. As the later sibling it is drawn on top. The frame
        // id is needed because a plain "colors: colors" would refer to the child's own property.
        auto view = test::showThemedScreen(
            engine, window,
            "import QtQuick\n"
            "Item {\n"
            "    id: frame\n"
            "    required property QtObject model\n"
            "    required property QtObject colors\n"
            "    required property QtObject dialogs\n"
            "    ContactInfoScreen { anchors.fill: parent; model: frame.model; colors: frame.colors }\n"
            "    DialogView { dialogs: frame.dialogs; colors: frame.colors; anchors.centerIn: parent }\n"
            "}\n",
            {{"model", QVariant::fromValue<QObject*>(&screen)},
             {"colors", QVariant::fromValue<QObject*>(&colors)},
             {"dialogs", QVariant::fromValue<QObject*>(&dialogs)}},
            QSize(460, 860));
        ASSERT_TRUE(view);
        settleFrames(window);
        tabs.selectAll();
        ASSERT_TRUE(tabs.selectionMode());
        tabs.saveSelected();
        QObject* dialog = view->findChild<QObject*>(QStringLiteral("dialogView"));
        // Checked before any event is processed, so the dialog must already be up when
        // saveSelected() returns.
        ASSERT_EQ(dialogs.message(), QStringLiteral("Saving…"));
        // Frames drawn while the dialog is up; the first one with it fully open is kept.
        int drawnWhileSaving = 0;
        bool shot = false;
        // A handle of 0 means that no dialog is open. Each turn draws a frame and then processes
        // events; without the second step neither the dialog's opening animation nor the end of
        // the copying could reach this thread, and the loop would not end.
        while (dialogs.currentHandle() != 0) {
            const QImage frame = window.grabWindow();
            ++drawnWhileSaving;
            if (!shot && dialog && dialog->property("opened").toBool()) {
                // Saves the frame already grabbed instead of taking a new one, because the dialog
                // may be gone by the next grab.
                const QString file = QDir(out).filePath(dark ? "profile-media-saving-dark.png" : "profile-media-saving-light.png");
                EXPECT_TRUE(frame.save(file));
                shot = true;
            }
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(shot) << "the Saving dialog was drawn open";
        // The counter rises only between frames drawn on this thread, so copying on it would block
        // the loop and leave the count too low.
        EXPECT_GE(drawnWhileSaving, 3) << "the window drew while the copies ran";
        // Lets the summary reach the snack bar before its text is compared.
        settle();
        EXPECT_EQ(snacks.text(), QStringLiteral("Saved %1 items").arg(tabs.images().size()));
        view.reset();
    }
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join("\n").toStdString();
    warnings.restore();
}

}  // namespace profile_media_shots_test
