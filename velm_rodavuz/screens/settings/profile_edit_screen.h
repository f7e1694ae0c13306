#pragma once

#include "velm_login/models/user.h"
#include "velm_rodavuz/screens/settings/settings_screen.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::app {

class RefreshingUserAvatar;

// What the profile editor changes on the backend and the device; tests script it.
class ProfileEditBackend {
public:
    virtual ~ProfileEditBackend() = default;
    // The backend session's user, none without a session.
    virtual std::optional<QString> currentUserId() = 0;
    // The profile's avatar_url; throws when it cannot be read.
    virtual QCoro::Task<std::optional<QString>> avatarUrl(QString userId) = 0;
    // Prepares and uploads the picture of the file, writes its address into the profile and
    // caches it; none on failure (a file that is no picture uploads nothing).
    virtual QCoro::Task<std::optional<QString>> uploadAndSetAvatar(QString imageFile, QString userId) = 0;
    // Deletes the stored object of an address the profile no longer names; false on failure.
    virtual QCoro::Task<bool> deleteAvatarObject(QString url) = 0;
    // Deletes the current picture and clears the profile's address and the cached file.
    virtual QCoro::Task<bool> removeAvatar(QString userId) = 0;
    // The photos the library offers, newest first.
    virtual QStringList libraryPhotos() = 0;
    // Every shown avatar of the user reloads.
    virtual void refreshAvatar(QString userId) = 0;
};

// The avatar service, the profile service and the refresh map over the backend client
// (this thread's when none is given).
std::shared_ptr<ProfileEditBackend> chatProfileEditBackend(core::ProviderScope& scope,
                                                           supabase::SupabaseClient* client = nullptr);

// "Edit Profile": the signed-in user's picture, to change on "Save" or remove at once, and
// the username shown read-only. A new picture is set before the old one's object is
// deleted, so a failed upload leaves the old picture in place.
class ProfileEditScreen : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasUser READ hasUser CONSTANT)
    Q_PROPERTY(QString username READ username CONSTANT)
    Q_PROPERTY(QObject* avatar READ avatarObject CONSTANT)
    Q_PROPERTY(QString initial READ initial CONSTANT)
    Q_PROPERTY(QString avatarBackground READ avatarBackground CONSTANT)
    Q_PROPERTY(QString avatarForeground READ avatarForeground CONSTANT)
    Q_PROPERTY(QString pickedImage READ pickedImage NOTIFY changed)
    Q_PROPERTY(bool hasChanges READ hasChanges NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool canRemove READ canRemove NOTIFY changed)
    Q_PROPERTY(bool pickerOpen READ pickerOpen NOTIFY changed)
    Q_PROPERTY(bool libraryOpen READ libraryOpen NOTIFY changed)
    Q_PROPERTY(QStringList libraryPhotos READ libraryPhotos NOTIFY changed)

public:
    ProfileEditScreen(core::ProviderScope& scope, SettingsHost host, std::shared_ptr<ProfileEditBackend> backend,
                      QObject* parent = nullptr);
    ~ProfileEditScreen() override;

    bool hasUser() const { return user_.has_value(); }
    QString username() const;
    QObject* avatarObject() const;
    QString initial() const;
    QString avatarBackground() const;
    QString avatarForeground() const;
    QString pickedImage() const { return picked_; }
    bool hasChanges() const { return hasChanges_; }
    bool loading() const { return loading_; }
    const std::optional<QString>& avatarUrl() const { return avatarUrl_; }
    // "Remove Photo" is offered with a picked image or a known picture.
    bool canRemove() const;
    bool pickerOpen() const { return pickerOpen_; }
    bool libraryOpen() const { return libraryOpen_; }
    QStringList libraryPhotos() const { return photos_; }

    // The picture's sheet: "Camera", "Gallery" and, when there is one, "Remove Photo".
    Q_INVOKABLE void pickImage();
    Q_INVOKABLE void closePicker();
    Q_INVOKABLE void takePhoto();
    Q_INVOKABLE void chooseFromLibrary();
    Q_INVOKABLE void choosePhoto(const QString& path);
    // A picked file; one that is no image is refused with a snack.
    Q_INVOKABLE void setPickedImage(const QString& path);
    Q_INVOKABLE void removePhoto();
    Q_INVOKABLE void save();
    // The back button: closes at once without changes, otherwise after "Discard".
    Q_INVOKABLE void goBack();

    QCoro::Task<> loadUserData();
    QCoro::Task<> saveProfile();
    QCoro::Task<> removeAvatar();
    QCoro::Task<bool> onWillPop();
    QCoro::Task<> leaveIfAllowed();

Q_SIGNALS:
    void changed();

private:
    void fail(const QString& prefix, const QString& error);
    void close();

    SettingsHost host_;
    std::shared_ptr<ProfileEditBackend> backend_;
    ScreenScope screen_;
    std::optional<login::User> user_;
    std::unique_ptr<RefreshingUserAvatar> avatar_;
    std::optional<QString> avatarUrl_;
    QString picked_;
    bool hasChanges_ = false;
    bool loading_ = false;
    bool pickerOpen_ = false;
    bool libraryOpen_ = false;
    QStringList photos_;
};

}  // namespace velm::app
