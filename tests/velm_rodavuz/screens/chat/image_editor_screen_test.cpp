// The image editor page through its view-model: opening and what it answers, the display
// fit, draw mode's rules and baking, text labels that turn with the picture, Reset, and
// the full-screen picture's Edit; pixels read back from the working files.
#include "velm_rodavuz/screens/chat/image_editor_screen.h"

#include "core/completer.h"
#include "core/date_time.h"
#include "tests/support/event_wait.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/media/media_viewer.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

using namespace velm;
using namespace velm::app;

namespace image_editor_screen_test {

const QString kDrawFirst = QStringLiteral("Use the circle check in the top bar to apply strokes or exit draw mode");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QImage working(const ImageEditorScreen& editor) { return QImage(editor.workingPath()); }

class ImageEditorScreenTest : public ::testing::Test {
protected:
    ImageEditorScreenTest() { test::runTask(chat::MediaPathResolver::initialize()); }

    // A picture of that size in the user's own folder: black, its left half red.
    QString picture(const QString& name, QSize size, const char* format) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::black);
        QPainter(&image).fillRect(0, 0, size.width() / 2, size.height(), QColor(220, 20, 20));
        const QString path = dirs.file(name);
        EXPECT_TRUE(image.save(path, format));
        return path;
    }

    std::unique_ptr<ImageEditorScreen> editor(const QString& path, bool draw = false,
                                              ImageEditorToolbarMode mode = ImageEditorToolbarMode::full) {
        auto screen = std::make_unique<ImageEditorScreen>(&snacks, path, draw, mode);
        answers = std::make_shared<std::vector<ImageEditorScreen::Answer>>();
        screen->setOnClosed([a = answers](ImageEditorScreen::Answer answer) { a->push_back(answer); });
        screen->start();
        return screen;
    }

    // Waits for the operation under way to write its file.
    static bool changesTo(ImageEditorScreen& screen, const QString& from) {
        return test::waitUntil([&]() { return screen.workingPath() != from && !screen.busy(); });
    }

    QStringList workingFiles() const {
        return QDir(chat::MediaPathResolver::cachePath()).entryList({QStringLiteral("velm_edit_*")}, QDir::Files);
    }

    test::TempDir dirs;
    test::PreferencesScope prefs;
    // The editor works in the signed-in account's temporary folder.
    test::SignedInScope signedIn;
    SnackBarHost snacks;
    std::shared_ptr<std::vector<ImageEditorScreen::Answer>> answers;
};

TEST_F(ImageEditorScreenTest, OpeningAnswersNothingForAMissingOrUnreadableFile) {
    QFile junk(dirs.file("notes.png"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is no picture");
    junk.close();
    struct Case {
        QString path;
        QString snack;
    };
    for (const Case& c : {Case{dirs.file("gone.jpg"), "Image file is no longer available"},
                          Case{junk.fileName(), "Could not read this image format"}}) {
        auto screen = editor(c.path);
        EXPECT_FALSE(screen->ready());
        ASSERT_EQ(answers->size(), 1u) << c.snack.toStdString();
        EXPECT_FALSE(answers->front()) << "the caller gets nothing";
        EXPECT_EQ(snacks.text(), c.snack);
        EXPECT_FALSE(screen->isOpen());
    }
    EXPECT_TRUE(workingFiles().isEmpty()) << "the copy of an unreadable file is removed";
}

TEST_F(ImageEditorScreenTest, DoneWithoutAChangeAnswersACopyOfTheSourceAndCloseAnswersNothing) {
    const QString source = picture("lake.png", {100, 50}, "PNG");
    auto screen = editor(source);
    ASSERT_TRUE(screen->ready());
    EXPECT_EQ(screen->title(), "Edit image");
    EXPECT_EQ(screen->actionTooltip(), "Done");
    screen->onAppBarCheck();
    ASSERT_TRUE(test::waitUntil([&]() { return !answers->empty(); }));
    ASSERT_TRUE(answers->front());
    const QString copy = *answers->front();
    EXPECT_NE(copy, source);
    EXPECT_TRUE(QFileInfo(copy).fileName().startsWith("velm_edit_"));
    EXPECT_TRUE(copy.endsWith(".png"));
    EXPECT_EQ(readAll(copy), readAll(source));

    // The cross answers nothing, even after an edit, and the edit's file goes with it; the
    // answer of Done stays for the page it went to.
    auto second = editor(source);
    const QString before = second->workingPath();
    second->rotate(1);
    ASSERT_TRUE(changesTo(*second, before));
    second->close();
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_FALSE(answers->front());
    EXPECT_FALSE(QFileInfo::exists(second->workingPath()));
    EXPECT_TRUE(QFileInfo::exists(copy));
    EXPECT_EQ(readAll(source), readAll(copy)) << "the source is never written";
}

TEST_F(ImageEditorScreenTest, TheDisplayBoxFillsTheAreaAndTakesARotationsAspectAtOnce) {
    auto screen = editor(picture("wide.png", {100, 50}, "PNG"));
    screen->layoutArea(800, 600);
    EXPECT_DOUBLE_EQ(screen->fitScale(800, 600), 8.0);
    EXPECT_DOUBLE_EQ(screen->displayWidth(), 800);
    EXPECT_DOUBLE_EQ(screen->displayHeight(), 400);
    const QString before = screen->workingPath();
    screen->rotate(-1);
    ASSERT_TRUE(changesTo(*screen, before));
    EXPECT_EQ(screen->imageSize(), QSizeF(50, 100));
    EXPECT_DOUBLE_EQ(screen->displayWidth(), 300);
    EXPECT_DOUBLE_EQ(screen->displayHeight(), 600);
    EXPECT_TRUE(screen->workingPath().endsWith(".jpg"));
    // Counter-clockwise: the red left half is now the bottom half.
    const QImage turned = working(*screen);
    EXPECT_GT(turned.pixelColor(25, 80).red(), 150);
    EXPECT_LT(turned.pixelColor(25, 20).red(), 60);
}

TEST_F(ImageEditorScreenTest, DrawModeRefusesTheOtherToolsAndBakesTheStrokesIntoTheMarker) {
    const QString source = picture("note.png", {200, 100}, "PNG");
    auto screen = editor(source, true, ImageEditorToolbarMode::markerOnly);
    ASSERT_TRUE(screen->ready());
    EXPECT_EQ(screen->title(), "Marker");
    EXPECT_TRUE(screen->drawMode());
    // Shown at half its size: the mark is 8 pixels thick in the picture.
    screen->layoutArea(100, 50);
    const QString opened = screen->workingPath();

    // A click leaves no ink.
    screen->strokes().dragStart({75, 25});
    screen->strokes().dragEnd();
    EXPECT_FALSE(screen->hasUncommittedInk());
    EXPECT_EQ(screen->actionTooltip(), "Exit draw mode");

    // Across the black right half.
    screen->strokes().dragStart({55, 25});
    screen->strokes().dragUpdate({75, 25});
    screen->strokes().dragUpdate({95, 25});
    screen->strokes().dragEnd();
    EXPECT_TRUE(screen->hasUncommittedInk());
    EXPECT_EQ(screen->actionTooltip(), "Apply drawing and exit draw mode");

    for (auto tool : std::initializer_list<std::function<void()>>{
             [&] { screen->rotate(1); }, [&] { screen->flip(true); }, [&] { screen->openCropper(); },
             [&] { screen->promptAddTextSticker(); }, [&] { screen->toggleDraw(); }}) {
        snacks.hide();
        tool();
        EXPECT_EQ(snacks.text(), kDrawFirst);
    }
    EXPECT_TRUE(screen->drawMode()) << "Draw does not leave while strokes exist";
    EXPECT_FALSE(screen->textPromptOpen());
    EXPECT_EQ(screen->workingPath(), opened);

    screen->onAppBarCheck();
    EXPECT_TRUE(screen->busy());
    ASSERT_TRUE(changesTo(*screen, opened));
    EXPECT_FALSE(screen->drawMode());
    EXPECT_FALSE(screen->hasUncommittedInk()) << "the strokes are cleared once baked";
    EXPECT_EQ(screen->actionTooltip(), "Done");
    EXPECT_TRUE(answers->empty()) << "the first tap only bakes";
    const QImage baked = working(*screen);
    ASSERT_EQ(baked.size(), QSize(200, 100));
    EXPECT_GT(baked.pixelColor(150, 50).red(), 180) << "the stroke is in the picture";
    EXPECT_LT(baked.pixelColor(150, 80).red(), 60);

    screen->onAppBarCheck();
    ASSERT_TRUE(test::waitUntil([&]() { return !answers->empty(); }));
    EXPECT_EQ(answers->front(), screen->workingPath());
    EXPECT_TRUE(QImage(source).pixelColor(150, 50).red() < 60) << "the source keeps its pixels";
}

TEST_F(ImageEditorScreenTest, TextTurnsWithThePictureAndResetStartsAgainFromTheSource) {
    // Black, so the white text is all that is bright.
    QImage black(400, 200, QImage::Format_RGB32);
    black.fill(Qt::black);
    const QString source = dirs.file("black.png");
    ASSERT_TRUE(black.save(source));
    auto screen = editor(source);
    screen->layoutArea(400, 200);

    screen->promptAddTextSticker();
    ASSERT_TRUE(screen->textPromptOpen());
    screen->addTextSticker(QStringLiteral("  \n "));
    EXPECT_TRUE(screen->stickers().empty()) << "white space adds nothing";
    screen->promptAddTextSticker();
    screen->addTextSticker(QStringLiteral("  Hi  "));
    ASSERT_EQ(screen->stickers().size(), 1u);
    const TextSticker sticker = screen->stickers().front();
    EXPECT_EQ(sticker.text, "Hi");
    EXPECT_TRUE(sticker.id.startsWith("t_"));
    EXPECT_DOUBLE_EQ(sticker.x, 0.5);

    // Dragged far past the right edge it stops there; then to a fifth of the width.
    screen->dragSticker(sticker.id, 5000, 0);
    EXPECT_DOUBLE_EQ(screen->stickers().front().x, 1.0);
    screen->moveSticker(sticker.id, 0.2, 0.5);

    const auto brightColumns = [](const QImage& image) {
        int left = 0, right = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).lightness() > 200) (x < image.width() / 2 ? left : right)++;
        return std::pair{left, right};
    };
    // The text becomes pixels first (one working file), then turns with them (the next).
    screen->flip(true);
    EXPECT_TRUE(test::waitUntil([&]() { return brightColumns(working(*screen)).second > 10; }))
        << "the text at 0.2 is mirrored to 0.8";
    EXPECT_TRUE(screen->stickers().empty());
    EXPECT_EQ(brightColumns(working(*screen)).first, 0);

    const QString flipped = screen->workingPath();
    screen->rotate(1);
    ASSERT_TRUE(changesTo(*screen, flipped));
    EXPECT_EQ(screen->imageSize(), QSizeF(200, 400));

    screen->resetToOriginal();
    EXPECT_EQ(screen->imageSize(), QSizeF(400, 200));
    EXPECT_EQ(readAll(screen->workingPath()), readAll(source));
    EXPECT_TRUE(screen->workingPath().endsWith(".png"));
    EXPECT_FALSE(QFileInfo::exists(flipped)) << "a working file replaced goes";

    snacks.hide();
    const QString reset = screen->workingPath();
    screen->openCropper();
    EXPECT_EQ(snacks.text(), "Crop is available on Android and iOS");
    EXPECT_EQ(screen->workingPath(), reset) << "Crop never crops";
}

TEST_F(ImageEditorScreenTest, TheStrokeLayerCountsInkFromTwoPointsAndCopiesWhatItBakes) {
    StrokeLayerState layer;
    QSignalSpy ink(&layer, &StrokeLayerState::inkChanged);
    layer.clearAllStrokes();
    EXPECT_EQ(ink.count(), 0) << "clearing nothing tells nothing";
    layer.dragStart({1, 1});
    EXPECT_FALSE(layer.hasUncommittedInk());
    layer.dragUpdate({2, 2});
    EXPECT_TRUE(layer.hasUncommittedInk()) << "a stroke under way counts";
    // A new press ends the stroke under way first.
    layer.dragStart({5, 5});
    layer.dragEnd();
    ASSERT_EQ(layer.strokes().size(), 1u) << "the click was dropped";
    auto copy = layer.copyStrokesForBake();
    layer.dragStart({7, 7});
    layer.dragUpdate({8, 8});
    layer.dragEnd();
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.front(), (QList<QPointF>{{1, 1}, {2, 2}}));
    EXPECT_EQ(layer.copyStrokesForBake().size(), 2u);
    ink.clear();
    layer.clearAllStrokes();
    EXPECT_EQ(ink.count(), 1);
    EXPECT_TRUE(layer.strokes().empty());
}

TEST_F(ImageEditorScreenTest, OpenPushesThePageAndAnswersWhenItLeaves) {
    const QString source = picture("page.png", {60, 40}, "PNG");
    Navigator navigator;
    navigator.push(QStringLiteral("AuthWrapper"));
    // Done answers the working file and takes the page away.
    test::PendingTask<ImageEditorScreen::Answer> done(ImageEditorScreen::open(&navigator, &snacks, source));
    ASSERT_EQ(navigator.currentName(), "ImageEditorScreen");
    auto* screen = qobject_cast<ImageEditorScreen*>(navigator.routes().back().arguments.value("model").value<QObject*>());
    ASSERT_NE(screen, nullptr);
    screen->onAppBarCheck();
    ASSERT_TRUE(done.wait());
    ASSERT_TRUE(done.value());
    EXPECT_TRUE(QFileInfo(*done.value()).fileName().startsWith("velm_edit_"));
    EXPECT_EQ(navigator.currentName(), "AuthWrapper");

    // A page taken away from outside (the back key) answers nothing.
    test::PendingTask<ImageEditorScreen::Answer> popped(ImageEditorScreen::open(&navigator, &snacks, source));
    ASSERT_EQ(navigator.currentName(), "ImageEditorScreen");
    navigator.pop();
    ASSERT_TRUE(popped.wait());
    EXPECT_FALSE(popped.value());

    // A file that is gone closes the page at once.
    test::PendingTask<ImageEditorScreen::Answer> missing(ImageEditorScreen::open(&navigator, &snacks, dirs.file("x.png")));
    ASSERT_TRUE(missing.wait());
    EXPECT_FALSE(missing.value());
    EXPECT_EQ(navigator.currentName(), "AuthWrapper");
}

// The full-screen picture's Edit: the edited copy takes the place of the picture shown for
// Forward (and Share and Save), only while that picture is still the one shown.
QCoro::Task<std::optional<QString>> answerLater(std::shared_ptr<core::Completer<std::optional<QString>>> answer) {
    auto waiting = answer->wait();
    std::optional<QString> value = co_await waiting;
    co_return value;
}

TEST_F(ImageEditorScreenTest, EditInTheFullScreenViewShowsTheEditedCopy) {
    MediaViewer& viewer = MediaViewer::instance();
    auto pending = std::make_shared<core::Completer<std::optional<QString>>>();
    QStringList opened, forwarded;
    viewer.setImageEditor([&opened, pending](QString path) {
        opened << path;
        return answerLater(pending);
    });
    const QString shown = picture("shown.png", {10, 10}, "PNG");
    viewer.showImage(shown, QString(), core::DateTime::now(), [&forwarded](const QString& p) { forwarded << p; });
    viewer.edit();
    ASSERT_EQ(opened, QStringList{shown});
    pending->complete(QStringLiteral("/tmp/velm_edit_1.jpg"));
    EXPECT_EQ(viewer.displayPath(), "/tmp/velm_edit_1.jpg");
    viewer.forward();
    EXPECT_EQ(forwarded, QStringList{"/tmp/velm_edit_1.jpg"});

    // Closed meanwhile, or closed unanswered: the view keeps what it shows.
    auto late = std::make_shared<core::Completer<std::optional<QString>>>();
    viewer.setImageEditor([late](QString) { return answerLater(late); });
    viewer.edit();
    const QString other = picture("other.png", {10, 10}, "PNG");
    viewer.showImage(other, QString(), core::DateTime::now());
    late->complete(QStringLiteral("/tmp/velm_edit_2.jpg"));
    EXPECT_EQ(viewer.displayPath(), other);
    auto none = std::make_shared<core::Completer<std::optional<QString>>>();
    viewer.setImageEditor([none](QString) { return answerLater(none); });
    viewer.edit();
    none->complete(std::nullopt);
    EXPECT_EQ(viewer.displayPath(), other);
    viewer.setImageEditor({});
    viewer.closeAll();
}

}  // namespace image_editor_screen_test
