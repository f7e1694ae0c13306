// The profile editor: a new picture is set before the old one's object goes, so a failed
// upload keeps the old picture; leaving with a picked picture asks first; removal asks and
// clears the picture.
#include "velm_rodavuz/screens/settings/profile_edit_screen.h"

#include "core/provider_scope.h"
#include "platform/system_theme.h"
#include "tests/support/preferences_scope.h"
#include "tests/support/task_runner.h"
#include "tests/support/temp_dir.h"
#include "velm_login/models/user.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/shell/app_root_state.h"
#include "velm_rodavuz/theme/theme_notifier.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

using namespace velm;
using namespace velm::app;

namespace {

// The backend holds one profile picture address; every call is recorded in order.
class FakeProfileBackend final : public ProfileEditBackend {
public:
    std::optional<QString> userId = QStringLiteral("u-1");
    std::optional<QString> stored = QStringLiteral("http://h/storage/v1/object/public/avatars/u-1/avatar_1.jpg");
    bool failUpload = false;
    bool failLoad = false;
    QStringList calls;

    std::optional<QString> currentUserId() override { return userId; }
    QCoro::Task<std::optional<QString>> avatarUrl(QString) override {
        if (failLoad) throw std::runtime_error("offline");
        co_return std::optional<QString>(stored);
    }
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString id) override {
        calls << "upload " + id;
        if (failUpload || imageFile.isEmpty()) co_return std::nullopt;
        stored = QStringLiteral("http://h/storage/v1/object/public/avatars/u-1/avatar_2.jpg");
        co_return std::optional<QString>(stored);
    }
    QCoro::Task<bool> deleteAvatarObject(QString url) override {
        calls << "delete " + url.section('/', -1);
        co_return true;
    }
    QCoro::Task<bool> removeAvatar(QString id) override {
        calls << "remove " + id;
        stored.reset();
        co_return true;
    }
    QStringList libraryPhotos() override { return {}; }
    void refreshAvatar(QString id) override { calls << "refresh " + id; }
};

class ProfileEditScreenTest : public ::testing::Test {
protected:
    ProfileEditScreenTest() {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor("#2A9D8F"));
        picture = QDir(dir.path()).filePath("new.png");
        image.save(picture);
        navigator.push(QStringLiteral("SettingsScreen"));
        navigator.push(QStringLiteral("ProfileEditScreen"));
    }

    std::unique_ptr<ProfileEditScreen> page() {
        SettingsHost host;
        host.theme = [this]() -> ThemeNotifier& { return theme; };
        host.snackBars = [this]() -> SnackBarHost& { return root.snackBars(); };
        host.dialogs = [this]() -> DialogService& { return dialogs; };
        host.navigator = [this]() -> Navigator& { return navigator; };
        host.currentUser = [this]() { return user; };
        auto screen = std::make_unique<ProfileEditScreen>(scope, host, backend);
        test::runTask(screen->loadUserData());
        return screen;
    }
    void answer(const char* action) {
        dialogs.setScript([action](const DialogRequest&) { return std::optional<QString>(QString::fromUtf8(action)); });
    }

    test::TempDir dir;
    test::PreferencesScope prefs;
    core::ProviderScope scope;
    Navigator navigator;
    DialogService dialogs{navigator};
    std::shared_ptr<FakeProfileBackend> backend = std::make_shared<FakeProfileBackend>();
    std::optional<login::User> user = login::User{"u-1", "ann@example.com", "ann", "Ann Lee", std::nullopt};
    FrameScheduler frames;
    platform::FixedSystemTheme system{false};
    ThemeNotifier theme;
    AppRootState root{theme, system, frames, nullptr, nullptr};
    QString picture;
};

TEST_F(ProfileEditScreenTest, AFailedUploadKeepsTheOldPictureAndTheChangesToSaveAgain) {
    backend->failUpload = true;
    auto screen = page();
    screen->setPickedImage(picture);
    ASSERT_TRUE(screen->hasChanges());
    test::runTask(screen->saveProfile());

    EXPECT_EQ(backend->calls, QStringList{"upload u-1"}) << "nothing of the old picture is touched";
    EXPECT_EQ(backend->stored, QStringLiteral("http://h/storage/v1/object/public/avatars/u-1/avatar_1.jpg"));
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Error updating profile: Failed to upload avatar"));
    EXPECT_TRUE(screen->hasChanges()) << "Save is still offered";
    EXPECT_EQ(screen->pickedImage(), picture);
    EXPECT_FALSE(screen->loading());
    EXPECT_EQ(navigator.routeNames(), (QStringList{"SettingsScreen", "ProfileEditScreen"}));

    // Pressing Save again once the backend answers sets the new one, then drops the old object.
    backend->failUpload = false;
    backend->calls.clear();
    test::runTask(screen->saveProfile());
    EXPECT_EQ(backend->calls, (QStringList{"upload u-1", "delete avatar_1.jpg", "refresh u-1"}));
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Profile updated successfully"));
    EXPECT_EQ(navigator.routeNames(), QStringList{"SettingsScreen"});
}

TEST_F(ProfileEditScreenTest, AFirstPictureDeletesNothingAndAnUnreadableFileIsRefused) {
    backend->stored.reset();
    auto screen = page();
    EXPECT_FALSE(screen->canRemove()) << "no picture yet: no Remove Photo";
    const QString notAPicture = QDir(dir.path()).filePath("notes.txt");
    QFile text(notAPicture);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello");
    text.close();
    screen->setPickedImage(notAPicture);
    EXPECT_FALSE(screen->hasChanges());
    EXPECT_TRUE(root.snackBars().text().startsWith(QStringLiteral("Error selecting image: ")));

    screen->setPickedImage(picture);
    EXPECT_TRUE(screen->canRemove());
    test::runTask(screen->saveProfile());
    EXPECT_EQ(backend->calls, (QStringList{"upload u-1", "refresh u-1"}));
}

TEST_F(ProfileEditScreenTest, LeavingAsksOnlyWithAPickedPicture) {
    struct Case {
        const char* name;
        bool pick;
        const char* answer;
        bool leaves;
        bool asks;
    };
    for (const Case& c : {Case{"nothing picked", false, "Stay", true, false}, Case{"stay", true, "Stay", false, true},
                          Case{"discard", true, "Discard", true, true}}) {
        SCOPED_TRACE(c.name);
        const size_t before = dialogs.asked().size();
        answer(c.answer);
        auto screen = page();
        if (c.pick) screen->setPickedImage(picture);
        EXPECT_EQ(test::runTask(screen->onWillPop()), c.leaves);
        EXPECT_EQ(dialogs.asked().size() > before, c.asks);
        if (c.asks) {
            EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Discard Changes?"));
        }
    }
    EXPECT_TRUE(backend->calls.isEmpty()) << "leaving uploads nothing";
}

TEST_F(ProfileEditScreenTest, RemovingThePictureAsksThenClearsItAndThePickedOne) {
    auto screen = page();
    ASSERT_TRUE(screen->canRemove());
    screen->setPickedImage(picture);
    answer("Cancel");
    test::runTask(screen->removeAvatar());
    EXPECT_TRUE(backend->calls.isEmpty());
    EXPECT_EQ(dialogs.asked().back().title, QStringLiteral("Remove Profile Photo"));

    answer("Remove");
    test::runTask(screen->removeAvatar());
    EXPECT_EQ(backend->calls, (QStringList{"remove u-1", "refresh u-1"}));
    EXPECT_FALSE(screen->hasChanges());
    EXPECT_TRUE(screen->pickedImage().isEmpty());
    EXPECT_FALSE(screen->canRemove());
    EXPECT_EQ(root.snackBars().text(), QStringLiteral("Profile photo removed successfully"));
}

TEST_F(ProfileEditScreenTest, BothFieldsShowTheUsernameAndAnUnreadableAddressHidesRemoval) {
    backend->failLoad = true;
    auto screen = page();
    EXPECT_EQ(screen->username(), QStringLiteral("ann")) << "not the name Ann Lee";
    EXPECT_FALSE(screen->canRemove());
    EXPECT_TRUE(screen->hasUser());
}

}  // namespace
