#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"

#include "core/async.h"
#include "platform/photo_library.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QImageReader>

#include <stdexcept>

namespace velm::app {

ProfileSetupViewModel::Actions ProfileSetupViewModel::Actions::live() {
    Actions a;
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    a.upload = [](QString imagePath, QString userId) -> QCoro::Task<std::optional<QString>> {
        AvatarService avatars;
        const std::optional<QString> url = co_await avatars.uploadAndSetAvatar(imagePath, userId);
        co_return url;
    };
    a.libraryPhotos = [] { return platform::libraryPhotos(); };
    return a;
}

ProfileSetupViewModel::ProfileSetupViewModel(Actions actions, SnackBarHost& snacks, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), snacks_(snacks) {}

ProfileSetupViewModel::~ProfileSetupViewModel() { scope_.close(); }

QString ProfileSetupViewModel::hint() const {
    return hasImage() ? QStringLiteral("Looking good! 👍") : QStringLiteral("Tap to add a profile picture");
}

QString ProfileSetupViewModel::buttonText() const { return saving_ ? QStringLiteral("Saving...") : QStringLiteral("Next"); }

void ProfileSetupViewModel::setImage(const QString& path) {
    if (path.isEmpty()) return;  // the picker was cancelled
    QImageReader reader(path);
    if (!reader.canRead()) {
        snacks_.show(QStringLiteral("Failed to select image: ") + reader.errorString(),
                     SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        return;
    }
    imagePath_ = path;
    Q_EMIT changed();
}

void ProfileSetupViewModel::pickImage() {
    pickerOpen_ = true;
    libraryOpen_ = false;
    Q_EMIT changed();
}

void ProfileSetupViewModel::closePicker() {
    pickerOpen_ = false;
    libraryOpen_ = false;
    photos_.clear();
    Q_EMIT changed();
}

void ProfileSetupViewModel::takePhoto() {
    closePicker();
    snacks_.show(QStringLiteral("Failed to select image: no camera is available on this device"),
                 SnackBarHost::kDefaultDurationMs, SnackTone::Error);
}

void ProfileSetupViewModel::chooseFromLibrary() {
    photos_ = actions_.libraryPhotos ? actions_.libraryPhotos() : QStringList();
    libraryOpen_ = true;
    Q_EMIT changed();
}

void ProfileSetupViewModel::choosePhoto(const QString& path) {
    // Only a photo the library offered: the view hands back what it was given.
    if (!photos_.contains(path)) return;
    closePicker();
    setImage(path);
}

void ProfileSetupViewModel::removeImage() {
    pickerOpen_ = false;
    libraryOpen_ = false;
    imagePath_.clear();
    Q_EMIT changed();
}

void ProfileSetupViewModel::next() {
    if (saving_) return;
    core::start(saveAndContinue(), QStringLiteral("profile setup"));
}

QCoro::Task<> ProfileSetupViewModel::saveAndContinue() {
    if (saving_) co_return;
    if (imagePath_.isEmpty()) {
        Q_EMIT completed();
        co_return;
    }
    saving_ = true;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    QString failure;
    try {
        const auto me = actions_.signedInUserId();
        if (!me) throw std::runtime_error("No authenticated user");
        chat::Logger::info(QStringLiteral("📸 Uploading profile photo during setup..."));
        auto uploading = actions_.upload(imagePath_, *me);
        const std::optional<QString> url = co_await std::move(uploading);
        if (!url) throw std::runtime_error("Failed to upload avatar");
        chat::Logger::info(QStringLiteral("✅ Profile photo uploaded successfully: ") + *url);
        if (guard.alive()) snacks_.show(QStringLiteral("Profile photo saved successfully!"), 2000, SnackTone::Success);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure.isEmpty()) {
        chat::Logger::error(QStringLiteral("❌ Profile photo upload failed: ") + failure);
        if (guard.alive())
            snacks_.show(QStringLiteral("Failed to save profile photo: ") + failure, 3000, SnackTone::Error);
    }
    if (!guard.alive()) co_return;
    saving_ = false;
    Q_EMIT changed();
    Q_EMIT completed();
}

}  // namespace velm::app
