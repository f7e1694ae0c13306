#include "velm_rodavuz/screens/profile_setup/profile_setup_view_model.h"

#include "core/async.h"
#include "platform/capture_devices.h"
#include "platform/live_camera.h"
#include "platform/photo_library.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"

#include <QImageReader>
#include <QPointer>

#include <stdexcept>

namespace velm::app {

ProfileSetupViewModel::Actions ProfileSetupViewModel::Actions::live(SnackBarHost& snacks) {
    Actions a;
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    a.upload = [](QString imagePath, QString userId) -> QCoro::Task<std::optional<QString>> {
        AvatarService avatars;
        const std::optional<QString> url = co_await avatars.uploadAndSetAvatar(imagePath, userId);
        co_return url;
    };
    a.openCamera = [&snacks](CameraCaptureScreen::Callbacks callbacks) {
        CameraCaptureScreen::Devices devices;
        devices.listCameras = platform::listCameras;
        devices.picker = platform::systemImagePicker();
        devices.openCamera = platform::openLiveCamera;
        devices.libraryPhotos = [] { return platform::libraryPhotos(QString(), 1); };
        devices.libraryThumbnail = [](const QString& path) { return platform::libraryThumbnail(path); };
        return std::make_unique<CameraCaptureScreen>(std::move(callbacks), std::move(devices), FrameScheduler::instance(),
                                                     snacks);
    };
    a.picturesFolder = platform::picturesFolder;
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
    photoHold_.reset();
    Q_EMIT changed();
}

void ProfileSetupViewModel::pickImage() {
    pickerOpen_ = true;
    Q_EMIT changed();
}

void ProfileSetupViewModel::closePicker() {
    pickerOpen_ = false;
    Q_EMIT changed();
}

void ProfileSetupViewModel::takePhoto() {
    closePicker();
    if (!actions_.openCamera) return;
    QPointer<ProfileSetupViewModel> self(this);
    CameraCaptureScreen::Callbacks callbacks;
    callbacks.onPhotoCaptured = [self](QString path) {
        if (self) self->photoTaken(path);
    };
    callbacks.onOpenGallery = [self]() {
        if (self) self->chooseFromLibrary();
    };
    camera_.open(actions_.openCamera(std::move(callbacks)));
}

void ProfileSetupViewModel::photoTaken(const QString& path) {
    auto hold = chat::temporary_files::hold(path);
    setImage(path);
    if (imagePath_ == path) photoHold_ = std::move(hold);
}

QUrl ProfileSetupViewModel::galleryFolder() const {
    const QString folder = actions_.picturesFolder ? actions_.picturesFolder() : QString();
    return folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(folder);
}

void ProfileSetupViewModel::chooseFromLibrary() {
    pickerOpen_ = false;
    galleryOpen_ = true;
    Q_EMIT changed();
}

void ProfileSetupViewModel::galleryPicked(const QUrl& file) {
    galleryOpen_ = false;
    Q_EMIT changed();
    setImage(file.isLocalFile() ? file.toLocalFile() : QString());
}

void ProfileSetupViewModel::galleryCancelled() {
    galleryOpen_ = false;
    Q_EMIT changed();
}

void ProfileSetupViewModel::removeImage() {
    pickerOpen_ = false;
    imagePath_.clear();
    photoHold_.reset();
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
