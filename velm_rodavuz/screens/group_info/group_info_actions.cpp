// What the group details screen lets a user do with the group: roles, removal, invitations,
// leaving, a direct chat with a member, and the pages it opens.
#include "velm_rodavuz/screens/group_info/group_info_screen.h"

#include "core/async.h"
#include "supabase/errors.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/screens/home/people_sections.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/group_avatar.h"

namespace velm::app {

namespace {

const QString kCannotLeaveTitle = QStringLiteral("Cannot leave yet");
const QString kCannotLeaveText =
    QStringLiteral("You are the only admin. Make someone else an admin before you leave the group.");

// The server's refusal of the last admin's leave.
bool lastAdminRefusal(const supabase::PostgrestException& e) {
    const bool check = e.code() == QLatin1String("23514") || e.code() == QLatin1String("check_violation");
    return check && e.message().contains(QLatin1String("admin"));
}

}  // namespace

void GroupInfoScreen::promote(const QString& userId) { core::start(promoteToAdmin(userId), QStringLiteral("group info promote")); }
void GroupInfoScreen::demote(const QString& userId) { core::start(demoteAdmin(userId), QStringLiteral("group info demote")); }
void GroupInfoScreen::removeMember(const QString& userId) {
    core::start(removeFromGroup(userId), QStringLiteral("group info remove"));
}
void GroupInfoScreen::cancelInvite(const QString& userId) {
    core::start(cancelPendingInvite(userId), QStringLiteral("group info cancel invite"));
}
void GroupInfoScreen::leave() { core::start(confirmLeave(), QStringLiteral("group info leave")); }

QCoro::Task<> GroupInfoScreen::promoteToAdmin(QString userId) { co_await changeRole(std::move(userId), true); }
QCoro::Task<> GroupInfoScreen::demoteAdmin(QString userId) { co_await changeRole(std::move(userId), false); }

QCoro::Task<> GroupInfoScreen::changeRole(QString userId, bool makeAdmin) {
    if (busy_) co_return;
    const MemberRow* found = member_rows::find(all_, userId);
    if (!found) co_return;
    const MemberRow row = *found;
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    setBusy(true);
    std::optional<QString> failure;
    try {
        if (makeAdmin) {
            co_await backend->promote(conversationId_, userId);
        } else {
            co_await backend->demote(conversationId_, userId);
        }
        if (guard.alive()) co_await loadFromLocal(false);
        if (guard.alive()) co_await refreshFromServer();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    const QString name = row.nameless ? QStringLiteral("This member") : row.label;
    if (failure) {
        snack((makeAdmin ? QStringLiteral("Could not promote: ") : QStringLiteral("Could not remove admin: ")) + *failure);
    } else {
        snack(name + (makeAdmin ? QStringLiteral(" is now an admin") : QStringLiteral(" is no longer an admin")));
    }
    setBusy(false);
}

QCoro::Task<> GroupInfoScreen::removeFromGroup(QString userId) {
    if (busy_ || !host_.dialogs) co_return;
    const MemberRow* found = member_rows::find(all_, userId);
    if (!found) co_return;
    const MemberRow row = *found;
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    const QString conversationId = conversationId_;
    DialogRequest request;
    request.title = QStringLiteral("Remove member");
    request.message = QStringLiteral("Remove ") + (row.nameless ? QStringLiteral("this member") : row.label) +
                      QStringLiteral(" from this group?");
    request.actions = {QStringLiteral("Cancel"), QStringLiteral("Remove")};
    const std::optional<QString> answer = co_await host_.dialogs().ask(std::move(request));
    if (!guard.alive() || answer != QStringLiteral("Remove")) co_return;
    setBusy(true);
    std::optional<QString> failure;
    try {
        const QStringList skipped = co_await backend->remove(conversationId, userId);
        if (guard.alive()) {
            QString text = QStringLiteral("Removed ") + (row.nameless ? QStringLiteral("member") : row.label);
            if (!skipped.isEmpty())
                text += QStringLiteral(". Group encryption will catch up when everyone has opened Velm on their device.");
            snack(text);
            co_await loadFromLocal(false);
        }
        if (guard.alive()) core::start(refreshFromServer(), QStringLiteral("group info server refresh"));
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    if (failure) snack(QStringLiteral("Could not remove: ") + *failure);
    setBusy(false);
}

QCoro::Task<> GroupInfoScreen::cancelPendingInvite(QString userId) {
    if (busy_) co_return;
    QString shown = QStringLiteral("@");
    for (const QVariant& v : pendingInvites()) {
        const QVariantMap invite = v.toMap();
        if (invite.value(QStringLiteral("userId")).toString() == userId) shown = invite.value(QStringLiteral("title")).toString();
    }
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    setBusy(true);
    std::optional<QString> failure;
    try {
        co_await backend->cancelInvite(conversationId_, userId);
        if (guard.alive()) {
            snack(QStringLiteral("Invite to ") + shown + QStringLiteral(" canceled"));
            co_await refreshFromServer();
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    if (failure) snack(QStringLiteral("Could not cancel invite: ") + *failure);
    setBusy(false);
}

QCoro::Task<> GroupInfoScreen::confirmLeave() {
    if (busy_ || !host_.dialogs) co_return;
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    std::function<DialogService&()> dialogs = host_.dialogs;
    const std::optional<QString> me = backend->currentUserId();
    QStringList admins;
    for (const MemberRow& row : all_)
        if (row.isAdmin()) admins << row.userId;
    auto cannotLeave = [dialogs]() -> QCoro::Task<> {
        DialogRequest request;
        request.title = kCannotLeaveTitle;
        request.message = kCannotLeaveText;
        request.actions = {QStringLiteral("OK")};
        co_await dialogs().ask(std::move(request));
    };
    if (me && admins.size() == 1 && admins.first() == *me) {
        co_await cannotLeave();
        co_return;
    }
    DialogRequest request;
    request.title = QStringLiteral("Leave group");
    request.message =
        QStringLiteral("You will stop receiving new messages. Your history stays on this device unless you delete the chat.");
    request.actions = {QStringLiteral("Cancel"), QStringLiteral("Leave")};
    const std::optional<QString> answer = co_await dialogs().ask(std::move(request));
    if (!guard.alive() || answer != QStringLiteral("Leave")) co_return;
    setBusy(true);
    std::optional<QString> failure;
    bool onlyAdmin = false;
    try {
        co_await backend->leave(conversationId_);
    } catch (const supabase::PostgrestException& e) {
        onlyAdmin = lastAdminRefusal(e);
        failure = e.message();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    setBusy(false);
    if (onlyAdmin) {
        co_await cannotLeave();
        co_return;
    }
    if (failure) {
        snack(QStringLiteral("Could not leave: ") + *failure);
        co_return;
    }
    snack(QStringLiteral("You left the group"), 4000);
    if (host_.close) host_.close();
}

void GroupInfoScreen::openDirectChat(const QString& userId) {
    const std::optional<QString> me = backend_->currentUserId();
    const MemberRow* row = member_rows::find(all_, userId);
    if (!row || (me && *me == userId) || !host_.navigator) return;
    const auto existing = backend_->existingDirectChat(userId);
    const QString name = existing ? existing->second.trimmed() : QString();
    ChatToOpen chat{existing ? std::optional<QString>(existing->first) : std::nullopt,
                    name.isEmpty() ? row->chatOpenContactName() : name, userId, false};
    // Over the split view the selection opens the chat there and this page makes way.
    host_.opener.open(host_.navigator(), chat, false);
}

void GroupInfoScreen::makeMemberSheet() {
    if (!host_.scope || !host_.navigator || !host_.snackBars) return;
    QPointer<GroupInfoScreen> self(this);
    // "Message" opens the direct chat, as the row's own button does: the member's id is no
    // conversation.
    memberSheet_ = std::make_unique<ChatAvatarActionsSheet>(*host_.scope, [self](const ChatToOpen& chat) {
        if (self) self->openDirectChat(chat.contactId);
    });
    personActions_ = new ChatListPersonActions(*host_.scope, host_.snackBars(), {}, this);
    ChatAvatarActionsSheet::Actions actions = host_.memberSheetActions;
    avatar_sheet_wiring::addFriendshipHooks(actions);
    memberSheet_->setActions(avatar_sheet_wiring::withProgramDoors(
        std::move(actions), {host_.navigator, host_.snackBars, host_.dialogs, host_.scope}, personActions_));
    // A nickname or a friendship changed in the sheet shows once it has closed.
    connect(memberSheet_.get(), &ChatAvatarActionsSheet::changed, this, [self]() {
        if (!self || !self->memberSheet_ || self->memberSheet_->isOpen() || !self->memberSheetWasOpen_) return;
        self->memberSheetWasOpen_ = false;
        core::start(self->loadFromLocal(), QStringLiteral("group info reload after member sheet"));
    });
}

void GroupInfoScreen::openMemberActions(const QString& userId) {
    core::start(openMemberActionsSheet(userId), QStringLiteral("group info member sheet"));
}

QCoro::Task<> GroupInfoScreen::openMemberActionsSheet(QString userId) {
    const std::optional<QString> me = backend_->currentUserId();
    if (!memberSheet_ || (me && *me == userId) || !member_rows::find(all_, userId)) co_return;
    auto guard = screen_.guard();
    if (host_.ensureFriendshipsLoaded) {
        try {
            auto loading = host_.ensureFriendshipsLoaded();
            co_await std::move(loading);
        } catch (...) {
            Logger::warning(QStringLiteral("GROUP INFO: friendships not loaded: ") + core::currentExceptionText());
        }
    }
    if (!guard.alive()) co_return;
    // The rows may have been read again meanwhile.
    const MemberRow* row = member_rows::find(all_, userId);
    if (!row) co_return;
    ChatAvatarActionsSheet::Opening opening;
    opening.conversationId = userId;
    opening.contactId = userId;
    opening.displayName = row->nameless ? row->chatOpenContactName() : row->label;
    if (!row->username.isEmpty() && row->username != QLatin1String("user")) opening.username = row->username;
    opening.fromGroupMember = true;
    memberSheetWasOpen_ = true;
    memberSheet_->show(std::move(opening));
}

void GroupInfoScreen::addMembers() {
    if (busy_ || !isAdmin() || !host_.navigator) return;
    core::start(inviteMembers(), QStringLiteral("group info invite members"));
}

QCoro::Task<> GroupInfoScreen::inviteMembers() {
    QStringList members;
    for (const MemberRow& row : all_) members << row.userId;
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    auto opening = openAddMembersSheet(host_.navigator(), members, 50);
    const std::optional<QStringList> picked = co_await std::move(opening);
    if (!guard.alive() || !picked || picked->isEmpty()) co_return;
    setBusy(true);
    std::optional<QString> failure;
    try {
        auto inviting = backend->invite(conversationId_, *picked);
        const QStringList invited = co_await std::move(inviting);
        if (guard.alive()) {
            const qsizetype n = invited.size();
            if (n == 0) {
                snack(QStringLiteral("Nothing to send — those users are already members or have a pending invite"));
            } else if (n == 1) {
                snack(QStringLiteral("Invite sent. They will join once they accept."));
            } else {
                snack(QString::number(n) + QStringLiteral(" invites sent. They will join once they accept."));
            }
            co_await loadFromLocal(false);
        }
        if (guard.alive()) {
            co_await refreshFromServer();
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    if (failure) snack(QStringLiteral("Could not add members: ") + *failure);
    setBusy(false);
}

void GroupInfoScreen::editGroup() {
    if (busy_ || !isAdmin() || !host_.navigator) return;
    const int handle = host_.navigator().push(QStringLiteral("GroupEditScreen"),
                                              {{"conversationId", conversationId_},
                                               {"groupName", shownName()},
                                               {"avatarUrl", avatarUrl_.value_or(QString())}});
    core::start(reloadAfterClosed(handle), QStringLiteral("group info after edit"));
}

QCoro::Task<> GroupInfoScreen::reloadAfterClosed(int handle) {
    auto guard = screen_.guard();
    // The page or sheet has written its changes by the time it closes.
    co_await waitUntilClosed(host_.navigator(), handle);
    if (!guard.alive()) co_return;
    co_await loadFromLocal(false);
    if (!guard.alive()) co_return;
    co_await refreshFromServer();
}

void GroupInfoScreen::openAvatar(const QRectF& from) {
    const QString url = avatarUrl_.value_or(QString()).trimmed();
    if (url.isEmpty() || !host_.navigator) return;
    // The group's picture is read with the member's credentials: the cached copy shows it.
    const QString cached = avatar_->isLocalFile() ? avatar_->avatarPathText() : QString();
    host_.navigator().push(QStringLiteral("AvatarFullScreenPage"),
                           {{"imageSource", cached.isEmpty() ? url : cached},
                            {"title", groupName_},
                            {"heroTag", QStringLiteral("group_info_avatar_") + conversationId_},
                            {"conversationId", conversationId_},
                            {"heroFrom", from}});
}

void GroupInfoScreen::openStarred() {
    if (!host_.navigator) return;
    const ScreenScope::Guard guard = screen_.guard();
    auto handle = std::make_shared<int>(0);
    StarredMessagesScreen::Input in;
    in.conversationId = conversationId_;
    in.title = shownName();
    in.isGroup = true;
    in.senderLabels = senderLabelsByUserId();
    if (host_.dialogs) in.dialogs = &host_.dialogs();
    if (host_.snackBars) in.snacks = &host_.snackBars();
    // The list closes first, then this page with the message, so the chat below shows it.
    in.jump = [this, guard, handle](const QString& messageId) {
        if (!guard.alive()) return;
        if (const std::function<void()> closeList = routeCloser(host_.navigator, *handle)) closeList();
        if (host_.goToMessage) host_.goToMessage(messageId);
    };
    // The forward sheet opens over the list, which stays.
    if (host_.forward || forward_)
        in.forward = [this, guard](const chat::Message& m, std::optional<QString> imagePath) {
            if (guard.alive()) forwardMessage(m, imagePath);
        };
    auto* page = new StarredMessagesScreen(std::move(in));
    page->start();
    *handle = ChatScreenInfoRoutes::pushOwnedPage(host_.navigator(), QStringLiteral("StarredMessagesScreen"), page,
                                                  QUrl(QStringLiteral("qrc:/velm/qml/chat/StarredMessagesScreen.qml")));
}

}  // namespace velm::app
