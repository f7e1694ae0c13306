#include "velm_rodavuz/screens/settings/profile_edit_screen.h"

#include "core/async.h"
#include "core/provider_scope.h"
#include "platform/photo_library.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/services/friendship/profile_service.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/services/avatar_service.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QImageReader>
#include <QPointer>

#include <stdexcept>

namespace velm::app {

namespace {

constexpr double kAvatarRadius = 60;

class ChatProfileEditBackend final : public ProfileEditBackend {
public:
    ChatProfileEditBackend(core::ProviderScope& scope, supabase::SupabaseClient* client)
        : scope_(scope), client_(client) {}

    std::optional<QString> currentUserId() override {
        if (!client_) return chat::SupabaseAuthProvider::signedInUserId();
        const auto user = client_->auth().currentUser();
        return user ? std::optional<QString>(user->id) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> avatarUrl(QString userId) override {
        AvatarService avatars(client_);
        co_return co_await avatars.getUserAvatarUrl(userId);
    }
    QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString userId) override {
        AvatarService avatars(client_);
        co_return co_await avatars.uploadAndSetAvatar(imageFile, userId);
    }
    QCoro::Task<bool> deleteAvatarObject(QString url) override {
        chat::ProfileService profiles(client_);
        co_return co_await profiles.deleteAvatarObject(url);
    }
    QCoro::Task<bool> removeAvatar(QString userId) override {
        AvatarService avatars(client_);
        co_return co_await avatars.removeAvatar(userId);
    }
    QStringList libraryPhotos() override { return platform::libraryPhotos(); }
    void refreshAvatar(QString userId) override { scope_.read(chat::avatarRefreshProvider)->refreshAvatar(userId); }

private:
    core::ProviderScope& scope_;
    QPointer<supabase::SupabaseClient> client_;
};

}  // namespace

std::shared_ptr<ProfileEditBackend> chatProfileEditBackend(core::ProviderScope& scope, supabase::SupabaseClient* client) {
    return std::make_shared<ChatProfileEditBackend>(scope, client);
}

ProfileEditScreen::ProfileEditScreen(core::ProviderScope& scope, SettingsHost host,
                                     std::shared_ptr<ProfileEditBackend> backend, QObject* parent)
    : QObject(parent), host_(std::move(host)), backend_(std::move(backend)),
      avatar_(std::make_unique<RefreshingUserAvatar>(scope)) {
    // Read once, as the page opens.
    user_ = host_.currentUser ? host_.currentUser() : std::nullopt;
    if (user_) avatar_->show(user_->id, user_->username, kAvatarRadius);
}

ProfileEditScreen::~ProfileEditScreen() { screen_.close(); }

QString ProfileEditScreen::username() const { return user_ ? user_->username : QString(); }

QObject* ProfileEditScreen::avatarObject() const { return avatar_.get(); }

QString ProfileEditScreen::initial() const { return colorful_avatar::initialFor(username()); }

QString ProfileEditScreen::avatarBackground() const {
    return user_ ? colorful_avatar::schemeFor(user_->id).background.name() : QString();
}

QString ProfileEditScreen::avatarForeground() const {
    return user_ ? colorful_avatar::schemeFor(user_->id).foreground.name() : QString();
}

bool ProfileEditScreen::canRemove() const { return !picked_.isEmpty() || (avatarUrl_ && !avatarUrl_->isEmpty()); }

QCoro::Task<> ProfileEditScreen::loadUserData() {
    if (!user_) co_return;
    auto guard = screen_.guard();
    std::shared_ptr<ProfileEditBackend> backend = backend_;
    std::optional<QString> url;
    try {
        url = co_await backend->avatarUrl(user_->id);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Failed to load user avatar: ") + core::currentExceptionText());
        co_return;
    }
    if (!guard.alive()) co_return;
    avatarUrl_ = url;
    Q_EMIT changed();
}

void ProfileEditScreen::pickImage() {
    if (loading_) return;
    pickerOpen_ = true;
    libraryOpen_ = false;
    Q_EMIT changed();
}

void ProfileEditScreen::closePicker() {
    pickerOpen_ = false;
    libraryOpen_ = false;
    photos_.clear();
    Q_EMIT changed();
}

void ProfileEditScreen::takePhoto() {
    closePicker();
    host_.snackBars().show(QStringLiteral("Error selecting image: no camera is available on this device"),
                           SnackBarHost::kDefaultDurationMs, SnackTone::Error);
}

void ProfileEditScreen::chooseFromLibrary() {
    photos_ = backend_->libraryPhotos();
    libraryOpen_ = true;
    Q_EMIT changed();
}

void ProfileEditScreen::choosePhoto(const QString& path) {
    // Only a photo the library offered: the view hands back what it was given.
    if (!photos_.contains(path)) return;
    closePicker();
    setPickedImage(path);
}

void ProfileEditScreen::setPickedImage(const QString& path) {
    if (path.isEmpty()) return;  // cancelled
    QImageReader reader(path);
    if (!reader.canRead()) {
        host_.snackBars().show(QStringLiteral("Error selecting image: ") + reader.errorString(),
                               SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        return;
    }
    picked_ = path;
    hasChanges_ = true;
    Q_EMIT changed();
}

void ProfileEditScreen::removePhoto() {
    closePicker();
    core::start(removeAvatar(), QStringLiteral("profile edit remove avatar"));
}

void ProfileEditScreen::save() {
    if (loading_ || !hasChanges_) return;
    core::start(saveProfile(), QStringLiteral("profile edit save"));
}

void ProfileEditScreen::goBack() { core::start(leaveIfAllowed(), QStringLiteral("profile edit back")); }

QCoro::Task<> ProfileEditScreen::leaveIfAllowed() {
    auto guard = screen_.guard();
    const bool leave = co_await onWillPop();
    if (leave && guard.alive()) close();
}

void ProfileEditScreen::close() {
    if (host_.navigator) host_.navigator().pop();
}

void ProfileEditScreen::fail(const QString& prefix, const QString& error) {
    host_.snackBars().show(prefix + error, 4000, SnackTone::Error);
}

QCoro::Task<bool> ProfileEditScreen::onWillPop() {
    if (!hasChanges_) co_return true;
    DialogRequest request;
    request.title = QStringLiteral("Discard Changes?");
    request.message = QStringLiteral("You have unsaved changes. Are you sure you want to leave?");
    request.actions = QStringList{QStringLiteral("Stay"), QStringLiteral("Discard")};
    const std::optional<QString> answer = co_await host_.dialogs().ask(request);
    co_return answer == QStringLiteral("Discard");
}

QCoro::Task<> ProfileEditScreen::removeAvatar() {
    auto guard = screen_.guard();
    DialogRequest request;
    request.title = QStringLiteral("Remove Profile Photo");
    request.message = QStringLiteral("Are you sure you want to remove your profile photo?");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Remove")};
    const std::optional<QString> answer = co_await host_.dialogs().ask(request);
    if (answer != QStringLiteral("Remove") || !guard.alive()) co_return;
    std::shared_ptr<ProfileEditBackend> backend = backend_;
    const std::optional<QString> userId = backend->currentUserId();
    if (!userId) co_return;
    loading_ = true;
    Q_EMIT changed();
    Logger::info(QStringLiteral("🗑️ Removing avatar immediately..."));
    QString error;
    try {
        const bool removed = co_await backend->removeAvatar(*userId);
        if (!removed) throw std::runtime_error("Failed to remove avatar");
        Logger::info(QStringLiteral("✅ Avatar removed successfully"));
        backend->refreshAvatar(*userId);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    if (error.isEmpty()) {
        avatarUrl_.reset();
        picked_.clear();
        hasChanges_ = false;
        host_.snackBars().show(QStringLiteral("Profile photo removed successfully"), 4000, SnackTone::Success);
    } else {
        Logger::error(QStringLiteral("❌ Failed to remove avatar: ") + error);
        fail(QStringLiteral("Error removing photo: "), error);
    }
    loading_ = false;
    Q_EMIT changed();
}

QCoro::Task<> ProfileEditScreen::saveProfile() {
    if (loading_ || !hasChanges_) co_return;
    auto guard = screen_.guard();
    loading_ = true;
    Q_EMIT changed();
    std::shared_ptr<ProfileEditBackend> backend = backend_;
    QString error;
    try {
        const std::optional<QString> userId = backend->currentUserId();
        if (!userId) throw std::runtime_error("No authenticated user");
        Logger::info(QStringLiteral("💾 Saving profile changes..."));
        if (!picked_.isEmpty()) {
            const std::optional<QString> old = avatarUrl_;
            Logger::info(QStringLiteral("📸 Uploading new avatar..."));
            const std::optional<QString> url = co_await backend->uploadAndSetAvatar(picked_, *userId);
            if (!url) throw std::runtime_error("Failed to upload avatar");
            Logger::info(QStringLiteral("✅ Avatar uploaded successfully"));
            if (guard.alive()) {
                avatarUrl_ = url;
                picked_.clear();
            }
            // Only now that the profile names the new picture does the old object go.
            if (old && !old->isEmpty() && *old != *url) {
                const bool deleted = co_await backend->deleteAvatarObject(*old);
                if (deleted) {
                    Logger::info(QStringLiteral("✅ Old avatar removed successfully"));
                } else {
                    Logger::warning(QStringLiteral("⚠️ Failed to remove old avatar, the new one is set"));
                }
            }
            Logger::info(QStringLiteral("🎨 Forcing immediate UI refresh for own avatar change"));
            backend->refreshAvatar(*userId);
        }
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    loading_ = false;
    if (error.isEmpty()) {
        hasChanges_ = false;
        Q_EMIT changed();
        host_.snackBars().show(QStringLiteral("Profile updated successfully"), 4000, SnackTone::Success);
        close();
        co_return;
    }
    Logger::error(QStringLiteral("❌ Profile save failed: ") + error);
    fail(QStringLiteral("Error updating profile: "), error);
    Q_EMIT changed();
}

}  // namespace velm::app
