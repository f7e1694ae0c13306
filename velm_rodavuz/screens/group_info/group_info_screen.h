#pragma once

#include "velm_rodavuz/screens/chat/avatar_actions_sheet.h"
#include "velm_rodavuz/screens/chat/forwarding_services.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/group_info/group_member_rows.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>
#include <QVariantList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct Message;
}

namespace velm::app {

class ChatListPersonActions;
class DialogService;
class GroupAvatarState;
class GroupInfoBackend;
class GroupMemberListModel;
class Navigator;
class OneMessageForward;
class ProfileMediaTabs;
struct ProfileMediaServices;
class SnackBarHost;
class UserAvatarState;

// The chat screen's end of a group details page it opened: the message a starred row asked for.
class GroupInfoAnswer final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void goToMessage(const QString& messageId);
};

// The group details screen: the group's picture and name, its members with their roles,
// what an admin may do with them, the pending invitations, and leaving. It shows this
// device's rows first, then the server's, and follows the group's participant rows live.
class GroupInfoScreen : public QObject {
    Q_OBJECT
    // "loading", "error" or "content".
    Q_PROPERTY(QString pageState READ pageState NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString shownName READ shownName NOTIFY changed)
    Q_PROPERTY(QObject* groupAvatar READ groupAvatar CONSTANT)
    Q_PROPERTY(bool online READ online NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // A pull-to-refresh's server read is under way.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY changed)
    Q_PROPERTY(QString memberCountText READ memberCountText NOTIFY changed)
    Q_PROPERTY(QObject* members READ members CONSTANT)
    // "See all (n more)", or empty when every member is shown.
    Q_PROPERTY(QString seeAllText READ seeAllText NOTIFY changed)
    // Admins only: {"userId", "title", "username", "avatar", "initial", "background", "foreground"}.
    Q_PROPERTY(QVariantList pendingInvites READ pendingInvites NOTIFY changed)
    // The images, videos, documents and links tabs (ProfileMediaTabs).
    Q_PROPERTY(QObject* media READ mediaObject CONSTANT)
    // A tapped member's sheet and its "Forward" and "Set nickname" views; null without a scope.
    Q_PROPERTY(QObject* memberSheet READ memberSheetObject CONSTANT)
    Q_PROPERTY(QObject* personActions READ personActionsObject CONSTANT)
    // The page's own forward sheet for a message of the tabs or the gallery; null without a scope.
    Q_PROPERTY(QObject* forwardSheet READ forwardSheetObject CONSTANT)

public:
    struct Host {
        std::function<Navigator&()> navigator;
        std::function<SnackBarHost&()> snackBars;
        std::function<DialogService&()> dialogs;
        ChatOpener opener;
        // Closes this page; none: nothing closes it.
        std::function<void()> close;
        // Closes this page and shows the message in the conversation below; none: the
        // starred list only closes.
        std::function<void(const QString& messageId)> goToMessage;
        // Forwards a message of the tabs or the gallery; none: the page's own forward sheet
        // (with a scope), drawn over the page, which stays open.
        std::function<void(const chat::Message& message, const std::optional<QString>& imagePath)> forward;
        // Where a tapped member's sheet draws the picture and the forward sheet reads the
        // conversations; none: a tap on a member opens nothing.
        core::ProviderScope* scope = nullptr;
        // The own forward's sending (tests); what it leaves empty is the program's.
        ForwardingServices forwarding;
        // The sheet's hooks a test gives; what it leaves empty is the program's.
        ChatAvatarActionsSheet::Actions memberSheetActions;
        // Loads the friendship cache before the sheet tells what the two are; none: the
        // cache is read as it is.
        std::function<QCoro::Task<>()> ensureFriendshipsLoaded;
    };

    GroupInfoScreen(std::shared_ptr<GroupInfoBackend> backend, Host host, QString conversationId, QString groupName,
                    QObject* parent = nullptr);
    // With the tabs' own reading and deleting (tests).
    GroupInfoScreen(std::shared_ptr<GroupInfoBackend> backend, Host host, QString conversationId, QString groupName,
                    ProfileMediaServices media, QObject* parent = nullptr);
    ~GroupInfoScreen() override;

    QString pageState() const;
    QString errorText() const { return error_.value_or(QString()); }
    QString shownName() const { return groupName_.isEmpty() ? inputName_ : groupName_; }
    QObject* groupAvatar() const;
    bool online() const { return online_; }
    bool busy() const { return busy_; }
    bool refreshing() const { return refreshing_; }
    bool isAdmin() const;
    QString memberCountText() const;
    QObject* members() const;
    QString seeAllText() const;
    QVariantList pendingInvites() const;
    QObject* mediaObject() const;
    ProfileMediaTabs& media() const { return *media_; }

    const QList<MemberRow>& allRows() const { return all_; }
    const QString& conversationId() const { return conversationId_; }
    std::optional<QString> avatarUrl() const { return avatarUrl_; }
    // Member id → the name the media tabs give senders.
    QHash<QString, QString> senderLabelsByUserId() const;

    // Starts the screen: the invitations, the live rows, the connectivity; then the first
    // local load, the server refresh and the background sync.
    void start();
    QCoro::Task<> bootstrap();
    QCoro::Task<> loadFromLocal(bool showInitialSpinner = false);
    QCoro::Task<> refreshFromServer();
    QCoro::Task<> syncParticipantsInBackground();

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void showAll();
    Q_INVOKABLE void promote(const QString& userId);
    Q_INVOKABLE void demote(const QString& userId);
    Q_INVOKABLE void removeMember(const QString& userId);
    Q_INVOKABLE void cancelInvite(const QString& userId);
    Q_INVOKABLE void leave();
    Q_INVOKABLE void openDirectChat(const QString& userId);
    Q_INVOKABLE void addMembers();
    Q_INVOKABLE void editGroup();
    // The group's picture full screen, flying from where the small one is drawn (window
    // coordinates; empty: no flight).
    Q_INVOKABLE void openAvatar(const QRectF& from = QRectF());
    Q_INVOKABLE void openStarred();
    // A tap on another member's row: the sheet about that person.
    Q_INVOKABLE void openMemberActions(const QString& userId);

    // The member actions, awaited by tests.
    QCoro::Task<> promoteToAdmin(QString userId);
    QCoro::Task<> demoteAdmin(QString userId);
    QCoro::Task<> removeFromGroup(QString userId);
    QCoro::Task<> cancelPendingInvite(QString userId);
    QCoro::Task<> confirmLeave();
    // The add-members sheet over the active members, then the invitations of whom it picked.
    QCoro::Task<> inviteMembers();
    // Loads the friendship cache, then opens the member's sheet.
    QCoro::Task<> openMemberActionsSheet(QString userId);
    ChatAvatarActionsSheet* memberSheet() const { return memberSheet_.get(); }

Q_SIGNALS:
    void changed();

private:
    void updateDisplayedMembers(QList<MemberRow> rows);
    QHash<QString, QString> previousLabels() const;
    void makeMemberSheet();
    QObject* memberSheetObject() const;
    QObject* personActionsObject() const;
    QObject* forwardSheetObject() const;
    void forwardMessage(const chat::Message& message, const std::optional<QString>& imagePath);
    QVariantMap describe(const MemberRow& row) const;
    UserAvatarState* avatarFor(const QString& userId, const QString& username) const;
    void setBusy(bool busy);
    void snack(const QString& text, qint64 ms = 4000);
    void onParticipantsChanged();
    QCoro::Task<> pulledRefresh();
    // Promote and demote: the call, the reloads and the snack bars.
    QCoro::Task<> changeRole(QString userId, bool makeAdmin);
    // Reads the group again once the edit page or the add-members sheet has closed.
    QCoro::Task<> reloadAfterClosed(int handle);

    std::shared_ptr<GroupInfoBackend> backend_;
    Host host_;
    QString conversationId_;
    QString inputName_;
    ScreenScope screen_;
    bool loading_ = true;
    std::optional<QString> error_;
    QString groupName_;
    std::optional<QString> avatarUrl_;
    bool online_ = true;
    QList<MemberRow> all_;
    QList<QJsonObject> invites_;
    bool showAll_ = false;
    bool loadedOnce_ = false;
    bool busy_ = false;
    bool refreshing_ = false;
    std::unique_ptr<GroupMemberListModel> list_;
    std::unique_ptr<GroupAvatarState> avatar_;
    std::unique_ptr<ProfileMediaTabs> media_;
    mutable std::map<QString, std::unique_ptr<UserAvatarState>> avatars_;
    std::shared_ptr<void> invitesWatch_;
    std::shared_ptr<void> participantsWatch_;
    std::shared_ptr<void> onlineWatch_;
    std::unique_ptr<ChatAvatarActionsSheet> memberSheet_;
    ChatListPersonActions* personActions_ = nullptr;
    std::unique_ptr<OneMessageForward> forward_;
    bool memberSheetWasOpen_ = false;
};

}  // namespace velm::app
