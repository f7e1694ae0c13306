// The profile-photo step: skipping, a saved photo and a failed upload that still goes on.
#include "core/async.h"
#include "tests/support/temp_dir.h"
#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QDir>
#include <QImage>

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

// The circle's sheet: no camera here, the library's photos, and only an offered photo is taken.
TEST_F(ProfileSetupTest, TheSheetPicksFromTheLibraryAndTellsThatThereIsNoCamera) {
    actions.libraryPhotos = [this] { return QStringList{photo}; };
    ProfileSetupViewModel vm(actions, snacks);
    vm.pickImage();
    EXPECT_TRUE(vm.pickerOpen());
    vm.takePhoto();
    EXPECT_FALSE(vm.pickerOpen());
    EXPECT_EQ(snacks.text(), "Failed to select image: no camera is available on this device");
    EXPECT_FALSE(vm.hasImage());

    vm.pickImage();
    vm.chooseFromLibrary();
    EXPECT_EQ(vm.libraryPhotos(), QStringList{photo});
    vm.choosePhoto("/etc/passwd");
    EXPECT_FALSE(vm.hasImage()) << "only what the library offered";
    vm.choosePhoto(photo);
    EXPECT_FALSE(vm.pickerOpen());
    EXPECT_EQ(vm.imagePath(), photo);

    vm.pickImage();
    vm.removeImage();
    EXPECT_FALSE(vm.pickerOpen());
    EXPECT_FALSE(vm.hasImage());
}

}  // namespace
}  // namespace velm::app
