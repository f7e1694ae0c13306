#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

class GroupAvatarState;
class SnackBarHost;

// What a save of the group edit screen changed: the name as the server stored it and the
// new picture's address; none for a part that was not changed or whose change failed.
struct GroupEditResult {
    std::optional<QString> name;
    std::optional<QString> avatarUrl;
    bool operator==(const GroupEditResult&) const = default;
};

// What the group edit screen changes on the backend and the device; tests script it.
struct GroupEditActions {
    // The picture shaped and uploaded under the group's folder: its public address, none on failure.
    std::function<QCoro::Task<std::optional<QString>>(QString imagePath, QString conversationId)> uploadGroupAvatar;
    std::function<QCoro::Task<>(QString avatarUrl, QString conversationId)> updateGroupAvatar;
    // The picked file kept as the group's cached picture of that address, every shown copy reloaded.
    std::function<void(QString avatarUrl, QString conversationId, QString imagePath)> showNewAvatar;
    // Answers the name the server stored; throws the server's refusal.
    std::function<QCoro::Task<QString>(QString conversationId, QString name)> rename;
    std::function<QCoro::Task<bool>(QString conversationId, QString name)> sendNameChangedNotice;
    // The chat list and the open chat read the group anew.
    std::function<void(QString conversationId)> refreshChat;
    std::function<QStringList()> libraryPhotos;

    static GroupEditActions live(core::ProviderScope& scope);
};

// "Edit group": an admin renames the group (at most 50 user-perceived characters) and
// replaces its picture. "Save" stores the picture first, then the name and its notice, says
// in one snack bar what failed, and closes with what succeeded; when nothing did it stays.
class GroupEditViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString pickedImage READ pickedImage NOTIFY changed)
    Q_PROPERTY(QString currentName READ currentName CONSTANT)
    Q_PROPERTY(bool hasAvatar READ hasAvatar CONSTANT)
    Q_PROPERTY(QObject* avatar READ avatarObject CONSTANT)
    Q_PROPERTY(bool libraryOpen READ libraryOpen NOTIFY changed)
    Q_PROPERTY(QStringList libraryPhotos READ libraryPhotos NOTIFY changed)

public:
    static constexpr int kMaxNameChars = 50;
    // Called once when the page closes itself: the result, none when nothing was saved.
    using Finished = std::function<void(std::optional<GroupEditResult>)>;

    GroupEditViewModel(GroupEditActions actions, SnackBarHost& snacks, QString conversationId, QString currentName,
                       std::optional<QString> currentAvatarUrl, Finished finished, QObject* parent = nullptr);
    ~GroupEditViewModel() override;

    QString name() const { return name_; }
    // Longer text is cut to 50 user-perceived characters.
    void setName(const QString& text);
    QString counterText() const;
    bool hasChanges() const;
    bool canSave() const { return !saving_ && hasChanges() && !name_.trimmed().isEmpty(); }
    bool saving() const { return saving_; }
    QString pickedImage() const { return picked_; }
    QString currentName() const { return currentName_; }
    bool hasAvatar() const { return !currentAvatarUrl_.value_or(QString()).trimmed().isEmpty(); }
    QObject* avatarObject() const;
    bool libraryOpen() const { return libraryOpen_; }
    QStringList libraryPhotos() const { return photos_; }

    // The photos of the library to pick from; a pick replaces an earlier one, a cancel keeps it.
    Q_INVOKABLE void pickImage();
    Q_INVOKABLE void closePicker();
    Q_INVOKABLE void choosePhoto(const QString& path);
    // A file that is no picture is refused with a snack.
    Q_INVOKABLE void setPickedImage(const QString& path);
    Q_INVOKABLE void save();

    QCoro::Task<> saveChanges();

Q_SIGNALS:
    void changed();

private:
    GroupEditActions actions_;
    SnackBarHost& snacks_;
    ScreenScope scope_;
    QString conversationId_;
    QString currentName_;
    std::optional<QString> currentAvatarUrl_;
    Finished finished_;
    std::unique_ptr<GroupAvatarState> avatar_;
    QString name_;
    QString picked_;
    bool saving_ = false;
    bool libraryOpen_ = false;
    QStringList photos_;
};

}  // namespace velm::app
