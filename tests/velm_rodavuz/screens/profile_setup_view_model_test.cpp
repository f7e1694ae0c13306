// The profile-photo step: skipping, a saved photo and a failed upload that still goes on.
#include "core/async.h"
#include "platform/generated_camera.h"
#include "tests/support/fake_clock.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/velm_chat/database/signed_in_scope.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/theme/app_theme.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "tests/support/event_wait.h"
#include "tests/velm_rodavuz/support/drawn_colour.h"
#include "tests/velm_rodavuz/support/themed_screen_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>
#include <QUrl>

#include <gtest/gtest.h>

namespace velm::app {
namespace {

class ProfileSetupTest : public ::testing::Test {
protected:
    ProfileSetupTest() {
        photo = QDir(dir.path()).filePath("photo.png");
        QImage image(1200, 900, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        image.save(photo);
        actions.signedInUserId = [] { return std::optional<QString>("me"); };
        actions.upload = [this](QString imagePath, QString userId) -> QCoro::Task<std::optional<QString>> {
            uploads.push_back({imagePath, userId});
            co_return answer;
        };
    }
    test::TempDir dir;
    // The camera's photos go to the signed-in account's temporary folder.
    test::SignedInScope signedIn;
    test::FakeClockScope clock;
    QString photo;
    SnackBarHost snacks;
    ProfileSetupViewModel::Actions actions;
    std::vector<std::pair<QString, QString>> uploads;
    std::optional<QString> answer = QString("https://backend.test/storage/v1/object/public/avatars/me/avatar_1.jpg");
};

TEST_F(ProfileSetupTest, NextWithoutAPhotoCompletesAtOnce) {
    ProfileSetupViewModel vm(actions, snacks);
    int completed = 0;
    QObject::connect(&vm, &ProfileSetupViewModel::completed, [&] { ++completed; });
    EXPECT_EQ(vm.hint(), "Tap to add a profile picture");
    vm.next();
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(snacks.shown().isEmpty());
}

TEST_F(ProfileSetupTest, APhotoIsUploadedAndAFailureStillGoesOn) {
    ProfileSetupViewModel vm(actions, snacks);
    int completed = 0;
    QObject::connect(&vm, &ProfileSetupViewModel::completed, [&] { ++completed; });
    vm.setImage(photo);
    EXPECT_EQ(vm.hint(), "Looking good! 👍");
    vm.next();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0], std::make_pair(photo, QString("me")));
    EXPECT_EQ(snacks.text(), "Profile photo saved successfully!");
    EXPECT_EQ(completed, 1);

    answer.reset();
    vm.next();
    EXPECT_TRUE(snacks.text().startsWith("Failed to save profile photo: ")) << snacks.text().toStdString();
    EXPECT_TRUE(snacks.text().contains("Failed to upload avatar"));
    EXPECT_EQ(completed, 2) << "a failed upload still leads on";
    EXPECT_FALSE(vm.saving());

    vm.removeImage();
    EXPECT_EQ(vm.hint(), "Tap to add a profile picture");
    vm.setImage(QDir(dir.path()).filePath("missing.png"));
    EXPECT_FALSE(vm.hasImage());
    EXPECT_TRUE(snacks.text().startsWith("Failed to select image: "));
}

// "Take Photo" opens the camera page over the screen; a photo taken with the drawn test
// camera becomes the chosen picture once the page has closed. With no camera the page
// offers the gallery, whose dialog takes a picture file; a cancelled dialog changes nothing.
TEST_F(ProfileSetupTest, TakePhotoGoesThroughTheCameraPageAndTheGalleryTakesAPictureFile) {
    test::runTask(chat::MediaPathResolver::initialize(), &clock.clock);
    FrameScheduler frames;
    bool cameraListed = true;
    actions.openCamera = [&](CameraCaptureScreen::Callbacks callbacks) {
        CameraCaptureScreen::Devices devices;
        devices.listCameras = [&cameraListed] { return cameraListed ? platform::generatedCameraList() : QStringList(); };
        devices.openCamera = [](int) -> std::unique_ptr<platform::LiveCamera> {
            return std::make_unique<platform::GeneratedCamera>();
        };
        return std::make_unique<CameraCaptureScreen>(std::move(callbacks), std::move(devices), frames, snacks);
    };
    ProfileSetupViewModel vm(actions, snacks);
    const auto page = [&vm] { return qobject_cast<CameraCaptureScreen*>(vm.camera().page()); };

    vm.pickImage();
    vm.takePhoto();
    EXPECT_FALSE(vm.pickerOpen());
    ASSERT_NE(page(), nullptr) << "the camera page is open";
    frames.frameDrawn();
    ASSERT_TRUE(page()->ready());
    ASSERT_EQ(page()->mode(), "") << "the test camera is live";
    clock.clock.advance(250);  // a few of its pictures
    page()->shutterPressed(1);
    page()->shutterReleased(1);
    clock.clock.advance(0);
    for (int i = 0; i < 50 && !vm.hasImage(); ++i) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        clock.clock.advance(10);
    }
    ASSERT_TRUE(vm.hasImage()) << snacks.text().toStdString();
    EXPECT_EQ(page(), nullptr) << "the page closed with its photo";
    const QImage taken(vm.imagePath());
    EXPECT_FALSE(taken.isNull());
    EXPECT_EQ(vm.hint(), "Looking good! 👍");
    vm.next();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].first, vm.imagePath()) << "the photo taken is the one uploaded";

    cameraListed = false;
    vm.takePhoto();
    ASSERT_NE(page(), nullptr);
    frames.frameDrawn();
    EXPECT_EQ(page()->mode(), "fallback") << "no camera: the page says so";
    page()->openGallery();
    EXPECT_EQ(page(), nullptr);
    EXPECT_TRUE(vm.galleryOpen()) << "the gallery is offered instead";
    vm.galleryCancelled();
    EXPECT_FALSE(vm.galleryOpen());
    EXPECT_EQ(uploads[0].first, vm.imagePath()) << "a cancelled gallery keeps the photo";

    vm.pickImage();
    vm.chooseFromLibrary();
    EXPECT_FALSE(vm.pickerOpen());
    EXPECT_TRUE(vm.galleryOpen());
    vm.galleryPicked(QUrl::fromLocalFile(photo));
    EXPECT_FALSE(vm.galleryOpen());
    EXPECT_EQ(vm.imagePath(), photo);
    vm.chooseFromLibrary();
    vm.galleryPicked(QUrl::fromLocalFile(QDir(dir.path()).filePath("notes.txt")));
    EXPECT_EQ(vm.imagePath(), photo) << "a file that is no picture is refused";
    EXPECT_TRUE(snacks.text().startsWith("Failed to select image: "));

    vm.pickImage();
    vm.removeImage();
    EXPECT_FALSE(vm.pickerOpen());
    EXPECT_FALSE(vm.hasImage());
}

// The chosen photo is drawn cropped to the circle; without one (or when its file can no
// longer be shown) the camera placeholder; "Remove Photo" is only the sheet's entry.
TEST_F(ProfileSetupTest, TheChosenPhotoIsDrawnRoundAndOnlyTheSheetOffersItsRemoval) {
    ProfileSetupViewModel vm(actions, snacks);
    ThemeColors colors;
    QQmlEngine engine;
    QQuickWindow window;
    auto view = test::showThemedScreen(
        engine, window, test::themedScreenFrame("ProfileSetupScreen", "model"),
        {{"model", QVariant::fromValue<QObject*>(&vm)}, {"colors", QVariant::fromValue<QObject*>(&colors)}},
        QSize(420, 720));
    ASSERT_TRUE(view);
    auto* circle = view->findChild<QQuickItem*>(QStringLiteral("photoCircle"));
    ASSERT_NE(circle, nullptr);
    auto* placeholder = view->findChild<QQuickItem*>(QStringLiteral("photoPlaceholder"));
    ASSERT_NE(placeholder, nullptr);
    const auto removeButtons = [&] {
        int shown = 0;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            for (QQuickItem* child : item->childItems()) {
                if (!child->isVisible()) continue;
                if (child->property("text").toString() == QLatin1String("Remove Photo")) ++shown;
                walk(child);
            }
        };
        walk(window.contentItem());
        return shown;
    };
    const auto drawn = [&] {
        QCoreApplication::processEvents();
        return window.grabWindow();
    };
    drawn();
    EXPECT_TRUE(placeholder->isVisible());

    vm.setImage(photo);
    const QColor cyan(Qt::darkCyan);
    EXPECT_TRUE(test::waitUntil([&] { return test::drawnInColour(drawn(), circle, QPointF(80, 80), cyan); }, 3000))
        << "the photo fills the circle";
    EXPECT_FALSE(placeholder->isVisible());
    EXPECT_TRUE(test::drawnInColour(drawn(), circle, QPointF(12, 12), colors.background()))
        << "the square's corner lies outside the circle";
    EXPECT_TRUE(test::drawnInColour(drawn(), circle, QPointF(1, 80), colors.outline())) << "the outline rings the photo";
    EXPECT_EQ(removeButtons(), 0) << "no removal beside the circle";

    vm.pickImage();
    EXPECT_TRUE(test::waitUntil([&] { return removeButtons() == 1; }, 3000)) << "the sheet's own entry";
    vm.removeImage();
    EXPECT_TRUE(test::waitUntil([&] { return removeButtons() == 0 && placeholder->isVisible(); }, 3000));
    view.reset();
}

}  // namespace
}  // namespace velm::app
