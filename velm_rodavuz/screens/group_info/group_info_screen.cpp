// The group details screen's state: what it shows and how it loads (this device's rows,
// then the server's, then every change of the group's participants).
#include "velm_rodavuz/screens/group_info/group_info_screen.h"

#include "velm_rodavuz/screens/contact_info/profile_media_tabs.h"

#include "core/async.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/one_message_forward.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/group_info/group_info_backend.h"
#include "velm_rodavuz/screens/group_info/group_member_list_model.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QJsonArray>
#include <QSet>
#include <QVariantMap>

namespace velm::app {

namespace {

// Keeps one member list, all_, and derives the member count, the viewer's admin rights, the row
// menus and the visible rows from it. Local and server loads both build MemberRow lists, sort them
// and hand them to updateDisplayedMembers, which replaces all_ and feeds the list model. start()
// installs the watches and then runs bootstrap, which awaits the local load before it launches the
// server refresh. The asynchronous work takes a guard from screen_ and checks it before touching
// members again, because the screen can be destroyed while a call is pending.
constexpr double kGroupAvatarRadius = 48;
constexpr double kMemberAvatarRadius = 22;

// A missing key, a JSON null and a non-string value all give nullopt, while an empty string comes
// back as an empty string, so callers choose their own fallback with value_or.
std::optional<QString> textField(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

// Requires left_at to be present as JSON null: QJsonValue::isNull is false for an absent key, so a
// row without the field is dropped. invite_status is looser, since absent, null and "accepted" all
// count as accepted. A row with left_at null and invite_status "invited" is left out.
bool activeParticipant(const QJsonObject& row) {
    const QJsonValue status = row.value(QStringLiteral("invite_status"));
    const bool accepted = status.isNull() || status.isUndefined() || status.toString() == QLatin1String("accepted");
    return row.value(QStringLiteral("left_at")).isNull() && accepted;
}

}  // namespace

GroupInfoScreen::GroupInfoScreen(std::shared_ptr<GroupInfoBackend> backend, Host host, QString conversationId,
                                 QString groupName, QObject* parent)
    : GroupInfoScreen(std::move(backend), std::move(host), std::move(conversationId), std::move(groupName),
                      ProfileMediaServices{}, parent) {}

// Works with a partly filled Host: the callbacks are tested before they are called, and missing
// media readers get defaults. The avatar starts with the given name and no picture, and the loads
// configure it again.
GroupInfoScreen::GroupInfoScreen(std::shared_ptr<GroupInfoBackend> backend, Host host, QString conversationId,
                                 QString groupName, ProfileMediaServices media, QObject* parent)
    : QObject(parent),
      backend_(std::move(backend)),
      host_(std::move(host)),
      conversationId_(std::move(conversationId)),
      inputName_(std::move(groupName)),
      list_(std::make_unique<GroupMemberListModel>([this](const MemberRow& row) { return describe(row); })),
      avatar_(std::make_unique<GroupAvatarState>()) {
    groupName_ = inputName_;
    avatar_->configure(conversationId_, shownName(), std::nullopt, kGroupAvatarRadius);
    ProfileMediaTabs::Host tabsHost;
    // The lambda looks the service up at each call and turns an absent host callback into a null
    // pointer.
    tabsHost.dialogs = [this]() -> DialogService* { return host_.dialogs ? &host_.dialogs() : nullptr; };
    tabsHost.snackBars = [this]() -> SnackBarHost* { return host_.snackBars ? &host_.snackBars() : nullptr; };
    // The page closes onto the conversation, which moves to the message.
    tabsHost.goToMessage = [this](const QString& messageId) {
        if (host_.goToMessage) host_.goToMessage(messageId);
        else if (host_.close) host_.close();
    };
    tabsHost.forward = host_.forward;
    // The built-in forwarder is made only when the host brings no forward callback of its own, and
    // it needs both the scope and the snack bars. With neither route, tabsHost.forward stays
    // empty.
    if (!tabsHost.forward && host_.scope && host_.snackBars) {
        OneMessageForward::Ui forwardUi;
        forwardUi.dialogs = [this]() -> DialogService* { return host_.dialogs ? &host_.dialogs() : nullptr; };
        // Holds its own shared reference to the backend instead of this, so the callback does not
        // depend on the screen's lifetime.
        forwardUi.ownId = [b = backend_]() { return b->currentUserId(); };
        forward_ = std::make_unique<OneMessageForward>(host_.forwarding, host_.scope, host_.snackBars(),
                                                       std::move(forwardUi));
    }
    if (tabsHost.forward || forward_)
        tabsHost.forward = [this](const chat::Message& m, const std::optional<QString>& imagePath) {
            forwardMessage(m, imagePath);
        };
    tabsHost.relativeDates = false;
    // The default link reader is considered only when loadMedia is missing too. A caller that
    // supplies loadMedia therefore keeps its loadLinks as given, even when that is empty.
    if (!media.loadMedia) {
        media.loadMedia = profile_media::readMedia;
        if (!media.loadLinks)
            media.loadLinks = [this](QString id, std::optional<QString> ownId) {
                // The labels are computed when the links are read, so a later load picks up names
                // that arrived after construction.
                return profile_media::readLinks(std::move(id), std::move(ownId), QStringLiteral("Member"),
                                                senderLabelsByUserId());
            };
    }
    if (!media.currentUserId) media.currentUserId = [b = backend_]() { return b->currentUserId(); };
    media_ = std::make_unique<ProfileMediaTabs>(std::move(tabsHost), conversationId_, std::move(media));
    makeMemberSheet();
}

QObject* GroupInfoScreen::mediaObject() const { return media_.get(); }

// The scope closes first, so a callback that still fires while the watches are being dropped finds
// its guard dead and returns without touching members.
GroupInfoScreen::~GroupInfoScreen() {
    screen_.close();
    invitesWatch_.reset();
    participantsWatch_.reset();
    onlineWatch_.reset();
}

QObject* GroupInfoScreen::groupAvatar() const { return avatar_.get(); }
QObject* GroupInfoScreen::members() const { return list_.get(); }
QObject* GroupInfoScreen::memberSheetObject() const { return memberSheet_.get(); }
QObject* GroupInfoScreen::personActionsObject() const { return personActions_; }
void GroupInfoScreen::forwardMessage(const chat::Message& message, const std::optional<QString>& imagePath) {
    if (host_.forward) host_.forward(message, imagePath);
    else if (forward_) forward_->forward(message, imagePath);
}

QObject* GroupInfoScreen::forwardSheetObject() const { return forward_ ? forward_->sheetObject() : nullptr; }

// Loading and error take over the page only while there are no rows. A failed reload over an
// existing list still gives "content", and loading wins when both are set.
QString GroupInfoScreen::pageState() const {
    if (loading_ && all_.isEmpty()) return QStringLiteral("loading");
    if (error_ && all_.isEmpty()) return QStringLiteral("error");
    return QStringLiteral("content");
}

// Rights come from the viewer's own row in all_, so the answer is false when nobody is signed in
// and until a load has delivered that row.
bool GroupInfoScreen::isAdmin() const {
    const std::optional<QString> me = backend_->currentUserId();
    if (!me) return false;
    const MemberRow* own = member_rows::find(all_, *me);
    return own && own->isAdmin();
}

QString GroupInfoScreen::memberCountText() const { return QString::number(all_.size()) + QStringLiteral(" members"); }

// Empty means there is nothing to expand. If kCollapsedCount were 10, 13 members would give "See
// all (3 more)" and 10 members would give an empty text.
QString GroupInfoScreen::seeAllText() const {
    if (showAll_ || all_.size() <= member_rows::kCollapsedCount) return {};
    return QStringLiteral("See all (") + QString::number(all_.size() - member_rows::kCollapsedCount) +
           QStringLiteral(" more)");
}

// Keeps one avatar state per user id, created on first use and configured again on each call.
// Member rows and invitations for the same user share that object.
UserAvatarState* GroupInfoScreen::avatarFor(const QString& userId, const QString& username) const {
    std::unique_ptr<UserAvatarState>& avatar = avatars_[userId];
    if (!avatar) avatar = std::make_unique<UserAvatarState>();
    avatar->configure(userId, username, kMemberAvatarRadius, std::nullopt);
    return avatar.get();
}

QVariantList GroupInfoScreen::pendingInvites() const {
    QVariantList out;
    // Invitations are kept in invites_ for everyone but listed for admins only, so they appear as
    // soon as the viewer's row turns admin, without another fetch.
    if (!isAdmin()) return out;
    for (const QJsonObject& invite : invites_) {
        const QString userId = invite.value(QStringLiteral("user_id")).toString();
        const QString username = textField(invite, "username").value_or(QString());
        const QString name = textField(invite, "display_name").value_or(QString()).trimmed();
        // The title falls back to the username when the display name is blank: "  " with username
        // "ana" gives "@ana". The initial below is taken from "ana", not from the "@".
        const QString title = name.isEmpty() ? QStringLiteral("@") + username : name;
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(userId);
        out << QVariantMap{{"userId", userId},
                           {"title", title},
                           {"avatar", QVariant::fromValue<QObject*>(avatarFor(userId, username))},
                           {"initial", colorful_avatar::initialFor(name.isEmpty() ? username : name)},
                           {"background", colours.background},
                           {"foreground", colours.foreground}};
    }
    return out;
}

// Builds the menu from all_ as it is at the time of the call, which is why updateDisplayedMembers
// replaces all_ before it touches the model. Viewers who are not admins, and the viewer's own row,
// get an empty menu.
QVariantMap GroupInfoScreen::describe(const MemberRow& row) const {
    const std::optional<QString> me = backend_->currentUserId();
    const bool own = me && *me == row.userId;
    const bool admin = isAdmin();
    QVariantList menu;
    if (admin && !own) {
        if (!row.isAdmin()) menu << QVariantMap{{"key", "make_admin"}, {"text", "Make admin"}};
        // The count covers the whole list, including members hidden while it is collapsed. With a
        // single admin in all_, the demote entry is not offered.
        if (row.isAdmin() && member_rows::adminCount(all_) > 1)
            menu << QVariantMap{{"key", "remove_admin"}, {"text", "Remove as admin"}};
        menu << QVariantMap{{"key", "remove_member"}, {"text", "Remove from group"}};
    }
    const AvatarColorScheme& colours = colorful_avatar::schemeFor(row.userId);
    return {{"userId", row.userId},
            {"label", row.label},
            {"nameless", row.nameless},
            {"username", row.username},
            {"admin", row.isAdmin()},
            {"own", own},
            {"menu", menu},
            {"avatar", QVariant::fromValue<QObject*>(avatarFor(row.userId, row.username))},
            {"initial", colorful_avatar::initialFor(row.nameless ? row.username : row.label)},
            {"background", colours.background},
            {"foreground", colours.foreground}};
}

// Names for the link tab's senders. A nameless member is given by username, except that the
// literal username "user" becomes an empty label.
QHash<QString, QString> GroupInfoScreen::senderLabelsByUserId() const {
    QHash<QString, QString> labels;
    for (const MemberRow& row : all_) {
        labels.insert(row.userId, !row.nameless ? row.label
                                                : (row.username == QLatin1String("user") ? QString() : row.username));
    }
    return labels;
}

// The watches are installed before bootstrap starts, so a connection state they have already
// delivered is in online_ when bootstrap tests it.
void GroupInfoScreen::start() {
    const ScreenScope::Guard guard = screen_.guard();
    onlineWatch_ = backend_->watchOnline([this, guard](bool online) {
        // The guard is tested first because online_ belongs to the screen, which may be gone. A
        // repeated value emits nothing.
        if (!guard.alive() || online == online_) return;
        online_ = online;
        Q_EMIT changed();
    });
    invitesWatch_ = backend_->watchPendingInvites(conversationId_, [this, guard](const QList<QJsonObject>& invites) {
        if (!guard.alive()) return;
        invites_ = invites;
        Q_EMIT changed();
    });
    participantsWatch_ = backend_->watchParticipants(conversationId_, [this, guard]() {
        if (guard.alive()) onParticipantsChanged();
    });
    core::start(bootstrap(), QStringLiteral("group info bootstrap"));
}

namespace {
// The backend lives in the task's own frame: the screen may close before the resync ends.
QCoro::Task<> resyncMembers(std::shared_ptr<GroupInfoBackend> backend, QString conversationId) {
    // A failure is logged and goes no further, since the caller starts this task without awaiting
    // it.
    try {
        co_await backend->syncParticipants(conversationId);
    } catch (...) {
        Logger::warning(QStringLiteral("GroupInfo participants RT member resync failed: ") + core::currentExceptionText());
    }
}
}  // namespace

// The two tasks run independently. The resync only rewrites this device's rows, while the list on
// screen is updated by refreshFromServer.
void GroupInfoScreen::onParticipantsChanged() {
    backend_->refreshPendingInvites(conversationId_);
    core::start(resyncMembers(backend_, conversationId_), QStringLiteral("group info member resync"));
    core::start(refreshFromServer(), QStringLiteral("group info server refresh"));
}

QCoro::Task<> GroupInfoScreen::bootstrap() {
    auto guard = screen_.guard();
    // Awaited so that local names are in all_ before server rows arrive, because previousLabels
    // hands them on as the fallback for members without a profile.
    co_await loadFromLocal(true);
    if (!guard.alive()) co_return;
    core::start(refreshFromServer(), QStringLiteral("group info server refresh"));
    // Skipped without a connection. When it does run, it ends by loading the local rows a second
    // time.
    if (online_) core::start(syncParticipantsInBackground(), QStringLiteral("group info background sync"));
}

QHash<QString, QString> GroupInfoScreen::previousLabels() const {
    QHash<QString, QString> labels;
    for (const MemberRow& row : all_) labels.insert(row.userId, row.label);
    return labels;
}

// Contains no co_await, so the reads and updates run through without suspending. Both failure
// paths leave error_ set, and pageState shows it only when the list is empty.
QCoro::Task<> GroupInfoScreen::loadFromLocal(bool showInitialSpinner) {
    auto guard = screen_.guard();
    // The spinner is for a first load with nothing to show. The reload after a background sync
    // passes false and so leaves the current page standing.
    if (showInitialSpinner && !loadedOnce_ && all_.isEmpty()) loading_ = true;
    error_.reset();
    Q_EMIT changed();
    std::optional<QString> failure;
    try {
        const std::optional<LocalGroupRow> chat = backend_->localGroup(conversationId_);
        // The members are cleared here, so pageState can show the error. loadedOnce_ stays false,
        // which lets a later call with showInitialSpinner show the spinner again.
        if (!chat || chat->type != QLatin1String("group")) {
            updateDisplayedMembers({});
            loading_ = false;
            error_ = chat ? QStringLiteral("Not a group conversation.")
                          : QStringLiteral("This chat is not available on this device yet.");
            Q_EMIT changed();
            co_return;
        }
        // The stored address replaces the current one even when it is absent, whereas the server
        // refresh overwrites it only with a non-empty value.
        avatarUrl_ = chat->avatarUrl;
        const QString name = chat->name.value_or(QString()).trimmed();
        // A blank stored name falls back to the name the screen was opened with.
        groupName_ = name.isEmpty() ? inputName_ : name;
        const QStringList adminIds = chat_screen::idList(chat->adminIds);
        // Must be read before updateDisplayedMembers replaces all_, because it carries each
        // member's current label into the new rows.
        const QHash<QString, QString> previous = previousLabels();
        QList<MemberRow> rows;
        for (const QString& id : chat_screen::idList(chat->participantIds)) {
            const std::optional<LocalPersonRow> person = backend_->localPerson(id);
            const QString role = adminIds.contains(id) ? QStringLiteral("admin") : QStringLiteral("member");
            const auto prev = previous.contains(id) ? std::optional<QString>(previous.value(id)) : std::nullopt;
            rows << member_rows::fromProfile(person ? person->displayName : std::nullopt, prev, role, id,
                                             person ? person->username : std::nullopt,
                                             person ? person->nickname : std::nullopt);
        }
        member_rows::sort(rows);
        updateDisplayedMembers(rows);
        loading_ = false;
        loadedOnce_ = true;
        avatar_->configure(conversationId_, shownName(), avatarUrl_, kGroupAvatarRadius);
        Q_EMIT changed();
        // Each load reads the tabs again, with the senders' current names.
        media_->loadAllMedia();
        co_return;
    } catch (...) {
        // The text is taken inside the handler, where the exception is still current, and kept for
        // use after it.
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("GroupInfo local load: ") + *failure);
    if (!guard.alive()) co_return;
    loading_ = false;
    error_ = failure;
    // Set after a failure as well, so a later local load does not bring the initial spinner back.
    loadedOnce_ = true;
    Q_EMIT changed();
}

// Reads everything into locals and changes the screen only once the reads have ended and the guard
// is still alive. A failed participants read leaves the displayed members untouched.
QCoro::Task<> GroupInfoScreen::refreshFromServer() {
    if (!screen_.alive()) co_return;
    auto guard = screen_.guard();
    // Copies of the backend and the id live in the coroutine frame, so the calls after each
    // suspension need nothing from the screen.
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    const QString conversationId = conversationId_;
    std::optional<QString> failure;
    std::optional<QJsonObject> conversation;
    QList<MemberRow> rows;
    try {
        // QCoro tasks begin running when called, so both requests are under way before the first
        // await and their waiting times overlap.
        auto readingParticipants = backend->serverParticipants(conversationId);
        auto readingConversation = backend->serverConversation(conversationId);
        const QJsonArray participants = co_await std::move(readingParticipants);
        conversation = co_await std::move(readingConversation);
        if (!guard.alive()) co_return;
        QList<QJsonObject> kept;
        QStringList ids;
        for (const QJsonValue& value : participants) {
            const QJsonObject row = value.toObject();
            if (!activeParticipant(row)) continue;
            kept << row;
            ids << row.value(QStringLiteral("user_id")).toString();
        }
        QHash<QString, QJsonObject> profiles;
        if (!ids.isEmpty()) {
            // This inner try keeps a failed profile read from failing the whole refresh; roles and
            // membership are still applied.
            try {
                auto reading = backend->profiles(ids);
                const QJsonArray found = co_await std::move(reading);
                for (const QJsonValue& value : found) {
                    const QJsonObject p = value.toObject();
                    profiles.insert(p.value(QStringLiteral("id")).toString(), p);
                }
            } catch (...) {
                // The rows keep their previous labels or go nameless.
            }
            if (!guard.alive()) co_return;
        }
        // Read after the awaits, so labels set by a local load that finished in the meantime are
        // included.
        const QHash<QString, QString> previous = previousLabels();
        for (const QJsonObject& p : kept) {
            const QString id = p.value(QStringLiteral("user_id")).toString();
            // An id without a profile yields an empty object, so both text fields are nullopt and
            // prev is the remaining source for a name.
            const QJsonObject profile = profiles.value(id);
            const QString role = textField(p, "role").value_or(QStringLiteral("member"));
            const auto prev = previous.contains(id) ? std::optional<QString>(previous.value(id)) : std::nullopt;
            rows << member_rows::fromProfile(textField(profile, "display_name"), prev, role, id,
                                             textField(profile, "username"));
        }
        member_rows::sort(rows);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!guard.alive()) co_return;
    if (failure) {
        Logger::warning(QStringLiteral("GroupInfo server refresh failed (offline?): ") + *failure);
        // Without a connection the failure is expected and only logged. The message is shown only
        // when the machine is online.
        if (online_)
            snack(QStringLiteral("Could not refresh from server. Showing data stored on this device."), 4000);
        co_return;
    }
    // Equal rows skip the model update. The name, avatar, media and invitations below are still
    // refreshed.
    if (rows != all_) updateDisplayedMembers(rows);
    // An absent conversation and an empty field are treated alike: the current value stays. A
    // server name of "  " trims to empty, so groupName_ is kept.
    const QString serverAvatar = conversation ? textField(*conversation, "avatar_url").value_or(QString()) : QString();
    const QString serverName =
        conversation ? textField(*conversation, "name").value_or(QString()).trimmed() : QString();
    if (!serverAvatar.isEmpty()) avatarUrl_ = serverAvatar;
    if (!serverName.isEmpty()) groupName_ = serverName;
    avatar_->configure(conversationId_, shownName(), avatarUrl_, kGroupAvatarRadius);
    Q_EMIT changed();
    // Read again even when the members are the same: the pull is how the user asks for it.
    media_->loadAllMedia();
    backend->refreshPendingInvites(conversationId);
    // With no server picture there is nothing to store on this device.
    if (serverAvatar.isEmpty()) co_return;
    try {
        // This last await uses only frame locals, and nothing after it touches the screen, so no
        // further guard check is needed.
        co_await backend->mirrorAvatar(conversationId, serverAvatar);
    } catch (...) {
        // The picture shows from the server's address all the same.
    }
}

QCoro::Task<> GroupInfoScreen::syncParticipantsInBackground() {
    auto guard = screen_.guard();
    std::shared_ptr<GroupInfoBackend> backend = backend_;
    bool synced = false;
    try {
        co_await backend->syncParticipants(conversationId_);
        synced = true;
    } catch (...) {
        synced = false;
    }
    // The local rows are read again only after a successful sync, as a failed one brings nothing
    // new to show.
    if (!synced || !guard.alive()) co_return;
    co_await loadFromLocal(false);
}

// Takes the rows by value, so showAll can pass all_ itself: the argument is a copy, and moving it
// back into all_ is sound. all_ is set first because describe and isAdmin read it while the model
// draws.
void GroupInfoScreen::updateDisplayedMembers(QList<MemberRow> rows) {
    all_ = std::move(rows);
    list_->apply(member_rows::visible(all_, showAll_));
    // Who is an admin, and how many, may have changed for every tile.
    list_->redraw();
    Q_EMIT changed();
}

void GroupInfoScreen::refresh() {
    // One pull at a time: further pulls are ignored until pulledRefresh clears the flag.
    if (refreshing_) return;
    refreshing_ = true;
    Q_EMIT changed();
    core::start(pulledRefresh(), QStringLiteral("group info pull to refresh"));
}

QCoro::Task<> GroupInfoScreen::pulledRefresh() {
    auto guard = screen_.guard();
    // refreshFromServer returns normally after a failed server read, so the flag below is cleared
    // then too and the user can pull again.
    co_await refreshFromServer();
    if (!guard.alive()) co_return;
    refreshing_ = false;
    Q_EMIT changed();
}

void GroupInfoScreen::showAll() {
    if (showAll_) return;
    showAll_ = true;
    // Runs the same rows through the update again, now with showAll_ set, so the model receives
    // the expanded list without a new load.
    updateDisplayedMembers(all_);
}

void GroupInfoScreen::setBusy(bool busy) {
    busy_ = busy;
    Q_EMIT changed();
}

void GroupInfoScreen::snack(const QString& text, qint64 ms) {
    // Without a snack bar callback in the host, the message is dropped.
    if (host_.snackBars) host_.snackBars().show(text, ms);
}

}  // namespace velm::app
