#pragma once

#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/utils/debounced_user_search.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::chat {
class ChatSession;
class GroupCreation;
}

namespace velm::app {

class Navigator;
class SnackBarHost;

// What the new-group screen does outside itself; the defaults reach the backend, the
// encryption service and the message service. Tests replace them.
struct NewGroupActions {
    std::function<std::optional<QString>()> signedInUserId;
    // Profiles whose whole username is the text, the signed-in user left out.
    std::function<QCoro::Task<QList<QJsonObject>>(QString text)> search;
    // The server group, its admin row, the invitations and the local chat: the chat's id,
    // and its name in the second slot (empty when it has none).
    std::function<QCoro::Task<QStringList>(QString name, QStringList memberIds)> createGroup;
    // The group's first key for these members; a chat::StateError when this device does not
    // hold the account's current identity key.
    std::function<QCoro::Task<>(QString chatId, QString me, QStringList memberIds)> setUpKeys;
    std::function<QCoro::Task<bool>(QStringList addedIds, QString chatId)> sendAddedNotice;
    // The chat's messages and the chat list read anew.
    std::function<void(QString chatId)> refreshMessages;
    std::function<void()> refreshChats;
    ChatOpener opener;

    static NewGroupActions live(core::ProviderScope& scope);
};

// "New group": a name, up to 49 people picked by exact username, and "Create", which makes
// the group once (a retry after a refused key set-up only sets up the key), sends the
// notice of the added members and opens the group.
class NewGroupViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString groupName READ groupName WRITE setGroupName NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool searching READ searching NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)

public:
    static constexpr int kMaxOthers = 49;
    static constexpr qint64 kDebounceMs = DebouncedUserSearch::kDebounceMs;

    NewGroupViewModel(NewGroupActions actions, Navigator& navigator, SnackBarHost& snacks, QObject* parent = nullptr);
    ~NewGroupViewModel() override;

    QString groupName() const { return groupName_; }
    void setGroupName(const QString& text);
    QString query() const { return search_.query(); }
    void setQuery(const QString& text);
    bool searching() const { return search_.searching(); }
    bool creating() const { return creating_; }
    // {id, title, subtitle, username, selected, initial, avatarBackground, avatarForeground}
    QVariantList rows() const;
    // {id, title} in the order picked.
    QVariantList chips() const;
    // The picked ids in the order picked.
    QStringList selectedIds() const;

    Q_INVOKABLE void toggle(int index);
    Q_INVOKABLE void removeMember(const QString& userId);
    Q_INVOKABLE void create();

    QCoro::Task<> createGroup();

Q_SIGNALS:
    void changed();

private:
    struct Picked {
        QString id;
        QString displayName;
        QString username;
    };

    NewGroupActions actions_;
    Navigator& navigator_;
    SnackBarHost& snacks_;
    ScreenScope scope_;
    // The account the screen was opened under: a group it makes is made, keyed and announced
    // for that account only.
    std::shared_ptr<chat::ChatSession> session_;
    // Who made the group, read when its creation began.
    std::shared_ptr<std::optional<QString>> createdBy_;
    std::shared_ptr<chat::GroupCreation> creation_;
    // The name the server gave the group made by an earlier "Create", and its members: a
    // retry keys and announces the group as it was made, not a selection changed since.
    std::shared_ptr<QString> createdName_;
    std::shared_ptr<QStringList> createdMembers_;
    QString groupName_;
    DebouncedUserSearch search_;
    bool creating_ = false;
    QList<Picked> picked_;
};

}  // namespace velm::app
