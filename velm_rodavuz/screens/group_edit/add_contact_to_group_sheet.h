#pragma once

#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::chat {
struct Chat;
}

namespace velm::app {

class GroupAvatarState;
class SnackBarHost;

// One group the sheet offers.
struct AdminGroup {
    QString id;
    QString name;
    std::optional<QString> avatarUrl;
    int memberCount = 0;
};

// What the sheet reads and sends; tests script it.
struct AddContactToGroupActions {
    std::function<std::optional<QString>()> signedInUserId;
    std::function<std::vector<chat::Chat>()> allChats;
    // The ids the server answered as invited.
    std::function<QCoro::Task<QStringList>(QString conversationId, QStringList userIds)> invite;
    std::function<void()> refreshChats;

    static AddContactToGroupActions live(core::ProviderScope& scope);
};

// "Add <name> to": the unarchived groups this device knows in which the user is an admin and
// the contact is not a participant, by name; a tap invites the contact into that group and
// closes the sheet, an error keeps it open.
class AddContactToGroupSheet : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString invitingId READ invitingId NOTIFY changed)

public:
    // Closes the sheet.
    using Close = std::function<void()>;

    AddContactToGroupSheet(AddContactToGroupActions actions, SnackBarHost& snacks, QString contactId,
                           QString contactName, Close close, QObject* parent = nullptr);
    ~AddContactToGroupSheet() override;

    QString title() const { return QStringLiteral("Add ") + contactName_ + QStringLiteral(" to"); }
    bool loading() const { return !groups_.has_value(); }
    QString emptyText() const;
    // {id, name, subtitle, avatar, inviting}
    QVariantList rows() const;
    const std::optional<std::vector<AdminGroup>>& groups() const { return groups_; }
    QString invitingId() const { return inviting_.value_or(QString()); }

    void load();
    Q_INVOKABLE void invite(const QString& groupId);
    QCoro::Task<> inviteTo(AdminGroup group);

    // The ids of a JSON list column; anything else reads as none.
    static QStringList parseJsonIdList(const QString& text);
    // The error's text without its first "Exception: ", or a plain sentence.
    static QString friendlyError(const QString& error);

Q_SIGNALS:
    void changed();

private:
    AddContactToGroupActions actions_;
    SnackBarHost& snacks_;
    QString contactId_;
    QString contactName_;
    Close close_;
    ScreenScope scope_;
    std::optional<std::vector<AdminGroup>> groups_;
    std::vector<std::unique_ptr<GroupAvatarState>> avatars_;
    std::optional<QString> inviting_;
};

}  // namespace velm::app
