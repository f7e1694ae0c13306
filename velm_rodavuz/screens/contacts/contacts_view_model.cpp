#include "velm_rodavuz/screens/contacts/contacts_view_model.h"

#include "velm_rodavuz/screens/contacts/contact_share_flow.h"

#include "core/async.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/screens/calls/missed_call_badge.h"
#include "velm_rodavuz/screens/contacts/contact_profile.h"
#include "velm_rodavuz/screens/contacts/friend_request_decline.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QPointer>

#include <algorithm>

namespace velm::app {

namespace {

std::optional<QString> field(const QVariantMap& profile, const char* key) {
    const QVariant v = profile.value(QLatin1String(key));
    return v.isValid() && !v.isNull() ? std::optional<QString>(v.toString()) : std::nullopt;
}

}  // namespace

ContactsActions ContactsActions::live(DialogService& dialogs, SnackBarHost& snacks, DeclineActions declining) {
    ContactsActions a;
    a.accept = [](QString id) -> QCoro::Task<QString> {
        chat::FriendshipService service;
        const QString answer = co_await service.acceptRequest(id);
        co_return answer;
    };
    a.decline = [dialogs = QPointer<DialogService>(&dialogs), snacks = QPointer<SnackBarHost>(&snacks),
                 declining](QString id) { return runDeclineFriendRequest(dialogs, snacks, declining, std::move(id)); };
    a.cancel = [](QString id) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.cancelRequest(id);
    };
    a.joinGroup = [](QString id) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.acceptGroupInvite(id);
    };
    a.declineGroup = [](QString id) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.declineGroupInvite(id);
    };
    a.refresh = []() -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.ensureCacheLoaded(true);
    };
    a.resolveProfile = [](QString id) { return resolveContactProfile(std::move(id)); };
    a.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    a.confirmRemoval = [&dialogs](QString name) -> QCoro::Task<bool> {
        DialogRequest request;
        request.title = QStringLiteral("Remove contact?");
        request.message = QStringLiteral("You will no longer be able to communicate with ") + name + QLatin1Char('.');
        request.actions = {QStringLiteral("Cancel"), QStringLiteral("Remove")};
        auto asking = dialogs.ask(request);
        const std::optional<QString> answer = co_await std::move(asking);
        co_return answer == QStringLiteral("Remove");
    };
    a.unfriend = [](QString id) -> QCoro::Task<> {
        chat::FriendshipService service;
        co_await service.unfriend(id);
    };
    return a;
}

QString relativeAgo(const std::optional<core::DateTime>& time, const core::DateTime& now) {
    if (!time) return QString();
    const qint64 seconds = std::max<qint64>(0, now.differenceMs(*time) / 1000);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (seconds < 60) return QString::number(seconds) + QStringLiteral("s ago");
    if (minutes < 60) return QString::number(minutes) + QStringLiteral("m ago");
    if (hours < 24) return QString::number(hours) + QStringLiteral("h ago");
    if (days < 7) return QString::number(days) + QStringLiteral("d ago");
    if (days < 30) return QString::number(days / 7) + QStringLiteral("w ago");
    if (days < 365) return QString::number(days / 30) + QStringLiteral("mo ago");
    return QString::number(days / 365) + QStringLiteral("y ago");
}

ContactsViewModel::ContactsViewModel(ContactsActions actions, SnackBarHost& snacks, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      snacks_(snacks),
      missedCalls_(actions_.missedCalls ? actions_.missedCalls.data() : &MissedCallBadge::instance()),
      forwardSheet_(new ForwardSheet(actions_.forwardServices, snacks_, this)) {
    // The calls button is live from the start.
    missedCalls_->start();
    scope_.keep(connect(missedCalls_, &MissedCallBadge::hasUnseenChanged, this, &ContactsViewModel::missedCallsChanged));
    scope_.keep(connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this, [this] {
        chat::Logger::info(QStringLiteral("FRIENDS_SCREEN: cache listener fired (mounted=true) — rebuilding"));
        resolveShownProfiles();
        Q_EMIT changed();
    }));
    if (actions_.refresh) core::start(actions_.refresh(), QStringLiteral("contacts refresh"));
    resolveShownProfiles();
    scope_.keep(core::clock().startTimer(kClockTickMs, true, [this] {
        ++clockTick_;
        Q_EMIT clockTicked();
    }));
}

QString ContactsViewModel::ago(qint64 epochMs) const {
    if (epochMs <= 0) return QString();
    return relativeAgo(core::DateTime::fromMillisecondsSinceEpoch(epochMs), core::DateTime::now());
}

ContactsViewModel::~ContactsViewModel() { scope_.close(); }

void ContactsViewModel::focusOn(const QString& userId) {
    if (userId.isEmpty()) return;
    focusUserId_ = userId;
    Q_EMIT highlightChanged();
    core::start(lookForFocusedRow(this, scope_.guard(), userId), QStringLiteral("contacts focus"));
}

QCoro::Task<> ContactsViewModel::lookForFocusedRow(QPointer<ContactsViewModel> self, ScreenScope::Guard guard, QString id) {
    for (int attempt = 0; attempt < kFocusAttempts; ++attempt) {
        // The first look waits a turn, so the view has drawn the rows.
        const qint64 wait = attempt == 0 ? 0 : kFocusRetryMs;
        co_await core::sleep(wait);
        if (!guard.alive() || !self || self->focusUserId_ != id) co_return;
        Q_EMIT self->focusRequested(id);
        if (!self || self->focusUserId_ != id) co_return;
    }
    // A user found nowhere (only among the sent requests, or gone) is given up silently.
    if (self && self->focusUserId_ == id) {
        self->focusUserId_.clear();
        Q_EMIT self->highlightChanged();
    }
}

void ContactsViewModel::focusedRowShown() {
    if (focusUserId_.isEmpty()) return;
    highlightedId_ = std::exchange(focusUserId_, QString());
    Q_EMIT highlightChanged();
    highlightEnd_ = core::clock().singleShot(kHighlightMs, [this] {
        highlightedId_.clear();
        Q_EMIT highlightChanged();
    });
}

void ContactsViewModel::setQuery(const QString& text) {
    query_ = text;
    Q_EMIT changed();
}

void ContactsViewModel::enterSearchMode() {
    if (searchMode_) return;
    searchMode_ = true;
    // Names not yet known cannot match.
    resolveShownProfiles();
    Q_EMIT changed();
}

void ContactsViewModel::exitSearchMode() {
    if (!searchMode_ && query_.isEmpty()) return;
    searchMode_ = false;
    query_.clear();
    Q_EMIT changed();
}

void ContactsViewModel::refresh() {
    if (refreshing_ || !actions_.refresh) return;
    refreshing_ = true;
    Q_EMIT changed();
    core::start(runRefresh(this, scope_.guard(), actions_.refresh), QStringLiteral("contacts pull refresh"));
}

QCoro::Task<> ContactsViewModel::runRefresh(QPointer<ContactsViewModel> self, ScreenScope::Guard guard,
                                            std::function<QCoro::Task<>()> refresh) {
    try {
        auto pending = refresh();
        co_await std::move(pending);
    } catch (...) {
        // The screen keeps showing the cache as it was.
        chat::Logger::warning(QStringLiteral("FRIENDS_SCREEN: refresh failed: ") + core::currentExceptionText());
    }
    if (!guard.alive() || !self) co_return;
    self->refreshing_ = false;
    Q_EMIT self->changed();
}

void ContactsViewModel::resolveShownProfiles() {
    if (!actions_.resolveProfile) return;
    QSet<QString> shown = chat::FriendshipService::acceptedFriendIds();
    shown.unite(chat::FriendshipService::incomingPendingIds());
    shown.unite(chat::FriendshipService::outgoingPendingIds());
    for (const QString& id : shown) {
        if (profiles_.contains(id) || asked_.contains(id)) continue;
        asked_.insert(id);
        core::start(resolveProfile(id), QStringLiteral("contacts profile"));
    }
}

QCoro::Task<> ContactsViewModel::resolveProfile(QString userId) {
    const auto guard = scope_.guard();
    auto resolving = actions_.resolveProfile(userId);
    const std::optional<QVariantMap> profile = co_await std::move(resolving);
    if (!guard.alive()) co_return;
    // A failed look-up may be asked again at the next cache change.
    asked_.remove(userId);
    if (profile) setProfile(userId, *profile);
}

void ContactsViewModel::setProfile(const QString& userId, const QVariantMap& profile) {
    profiles_.insert(userId, profile);
    Q_EMIT changed();
}

QString ContactsViewModel::shownName(const QString& userId) const {
    const auto it = profiles_.constFind(userId);
    if (it == profiles_.cend()) return QString();
    return chat::user_display_name::resolveRenderableUserLabel(field(*it, "display_name"), field(*it, "username"),
                                                         field(*it, "nickname"))
        .value_or(QString());
}

QString ContactsViewModel::sortKey(const QString& userId) const {
    const QString name = shownName(userId);
    return name.isEmpty() ? userId.toLower() : name.toLower();
}

bool ContactsViewModel::matches(const QString& userId) const {
    const QString q = query_.trimmed().toLower();
    if (q.isEmpty()) return true;
    const auto it = profiles_.constFind(userId);
    if (it == profiles_.cend()) return false;
    for (const char* key : {"username", "display_name", "nickname"}) {
        if (field(*it, key).value_or(QString()).toLower().contains(q)) return true;
    }
    return false;
}

QVariantMap ContactsViewModel::personRow(const QString& userId, const std::optional<core::DateTime>& time) const {
    const auto profile = profiles_.value(userId);
    const QString username = field(profile, "username").value_or(QString());
    const AvatarColorScheme& colours = colorful_avatar::schemeFor(userId);
    std::unique_ptr<UserAvatarState>& avatar = avatars_[userId];
    if (!avatar) avatar = std::make_unique<UserAvatarState>();
    avatar->configure(userId, username, 24, std::nullopt);
    return {{"id", userId},
            {"avatar", QVariant::fromValue<QObject*>(avatar.get())},
            {"name", shownName(userId)},
            {"username", username},
            {"nickname", field(profile, "nickname").value_or(QString())},
            {"time", relativeAgo(time, core::DateTime::now())},
            {"timeMs", time ? time->millisecondsSinceEpoch() : qint64(0)},
            {"initial", colorful_avatar::initialFor(username)},
            {"avatarBackground", colours.background},
            {"avatarForeground", colours.foreground}};
}

QStringList ContactsViewModel::byRequestedAtDesc(QSet<QString> ids) const {
    QStringList list(ids.begin(), ids.end());
    std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
        const auto ta = chat::FriendshipService::requestedAtFor(a);
        const auto tb = chat::FriendshipService::requestedAtFor(b);
        if (ta && tb && ta->isAfter(*tb)) return true;
        if (ta && tb && tb->isAfter(*ta)) return false;
        if (ta.has_value() != tb.has_value()) return ta.has_value();
        return a < b;
    });
    return list;
}

QVariantList ContactsViewModel::incoming() const {
    QVariantList out;
    for (const QString& id : byRequestedAtDesc(chat::FriendshipService::incomingPendingIds()))
        out << personRow(id, chat::FriendshipService::requestedAtFor(id));
    return out;
}

QVariantList ContactsViewModel::outgoing() const {
    QVariantList out;
    for (const QString& id : byRequestedAtDesc(chat::FriendshipService::outgoingPendingIds()))
        out << personRow(id, chat::FriendshipService::requestedAtFor(id));
    return out;
}

QVariantList ContactsViewModel::groupInvites() const {
    QVariantList out;
    for (const QJsonObject& invite : chat::FriendshipService::pendingGroupInvites()) {
        const QString name = invite.value(QLatin1String("conversation_name")).toString().trimmed();
        const QJsonValue inviter = invite.value(QLatin1String("inviter_username"));
        out << QVariantMap{{"conversationId", invite.value(QLatin1String("conversation_id")).toString()},
                           {"title", name.isEmpty() ? QStringLiteral("Untitled group") : name},
                           {"subtitle", QStringLiteral("Invited by @") +
                                            (inviter.isString() ? inviter.toString() : QStringLiteral("?"))}};
    }
    return out;
}

QVariantList ContactsViewModel::contacts() const {
    const QSet<QString> friends = chat::FriendshipService::acceptedFriendIds();
    QStringList ids(friends.begin(), friends.end());
    std::sort(ids.begin(), ids.end(), [this](const QString& a, const QString& b) {
        const QString ka = sortKey(a), kb = sortKey(b);
        return ka != kb ? ka < kb : a < b;
    });
    QVariantList out;
    for (const QString& id : ids) {
        if (matches(id)) out << personRow(id, chat::FriendshipService::friendsSinceFor(id));
    }
    return out;
}

QString ContactsViewModel::contactsHeader() const {
    const int total = int(chat::FriendshipService::acceptedFriendIds().size());
    if (query_.trimmed().isEmpty()) return QStringLiteral("Contacts (%1)").arg(total);
    return QStringLiteral("Contacts (%1/%2)").arg(contacts().size()).arg(total);
}

QString ContactsViewModel::emptyText() const {
    if (chat::FriendshipService::acceptedFriendIds().isEmpty()) return QStringLiteral("You have no contacts yet");
    const QString q = query_.trimmed();
    if (!q.isEmpty() && contacts().isEmpty()) return QStringLiteral("No contacts match \"") + q + QStringLiteral("\"");
    return QString();
}

QCoro::Task<> ContactsViewModel::runAction(std::function<QCoro::Task<>()> action, QString failurePrefix) {
    if (busy_) co_return;
    busy_ = true;
    Q_EMIT changed();
    const auto guard = scope_.guard();
    std::exception_ptr failure;
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!guard.alive()) co_return;
    if (failure && !failurePrefix.isEmpty()) snacks_.show(failurePrefix + core::exceptionText(failure));
    busy_ = false;
    Q_EMIT changed();
}

void ContactsViewModel::accept(const QString& userId) {
    auto call = actions_.accept;
    std::function<QCoro::Task<>()> action = [call, userId]() -> QCoro::Task<> { co_await call(userId); };
    core::start(runAction(action, QStringLiteral("Could not accept: ")), QStringLiteral("contacts accept"));
}

void ContactsViewModel::decline(const QString& userId) {
    auto call = actions_.decline;
    std::function<QCoro::Task<>()> action = [call, userId]() -> QCoro::Task<> { co_await call(userId); };
    core::start(runAction(action, QString()), QStringLiteral("contacts decline"));
}

void ContactsViewModel::cancelOutgoing(const QString& userId) {
    auto call = actions_.cancel;
    std::function<QCoro::Task<>()> action = [call, userId]() -> QCoro::Task<> { co_await call(userId); };
    core::start(runAction(action, QStringLiteral("Could not cancel: ")), QStringLiteral("contacts cancel"));
}

void ContactsViewModel::joinGroup(const QString& conversationId) {
    auto call = actions_.joinGroup;
    std::function<QCoro::Task<>()> action = [call, conversationId]() -> QCoro::Task<> { co_await call(conversationId); };
    core::start(runAction(action, QStringLiteral("Could not accept invite: ")), QStringLiteral("contacts join"));
}

void ContactsViewModel::declineGroup(const QString& conversationId) {
    auto call = actions_.declineGroup;
    std::function<QCoro::Task<>()> action = [call, conversationId]() -> QCoro::Task<> { co_await call(conversationId); };
    core::start(runAction(action, QStringLiteral("Could not decline invite: ")), QStringLiteral("contacts decline invite"));
}

void ContactsViewModel::openContact(const QString& userId) {
    core::start(openContactChat(userId), QStringLiteral("contacts open chat"));
}

QCoro::Task<> ContactsViewModel::openContactChat(QString userId) {
    const auto guard = scope_.guard();
    if (!profiles_.contains(userId) && actions_.resolveProfile) {
        auto resolving = actions_.resolveProfile(userId);
        const std::optional<QVariantMap> profile = co_await std::move(resolving);
        if (!guard.alive()) co_return;
        if (profile) profiles_.insert(userId, *profile);
    }
    QString name = shownName(userId);
    if (name.isEmpty()) name = field(profiles_.value(userId), "username").value_or(QString());
    if (name.isEmpty()) name = QStringLiteral("Chat");
    if (actions_.openChat) actions_.openChat(ChatToOpen{std::nullopt, name, userId, false});
}

QObject* ContactsViewModel::forwardSheetObject() const { return forwardSheet_; }

void ContactsViewModel::forwardContact(const QString& userId) {
    if (userId.isEmpty() || forwardSheet_->isOpen()) return;
    core::start(shareContact(QPointer<ContactsViewModel>(this), userId), QStringLiteral("forward contact"));
}

QCoro::Task<> ContactsViewModel::shareContact(QPointer<ContactsViewModel> self, QString userId) {
    // The stored profile first: the row may have been drawn before its username was known.
    if (!field(self->profiles_.value(userId), "username") && self->actions_.resolveProfile) {
        auto resolving = self->actions_.resolveProfile(userId);
        const std::optional<QVariantMap> profile = co_await std::move(resolving);
        if (!self) co_return;
        if (profile) self->profiles_[userId] = *profile;
    }
    const QVariantMap profile = self->profiles_.value(userId);
    // The share goes out under the account that asked for it, never the next one's.
    const contact_share_flow::SendText send =
        contact_share_flow::sendingAs(self->actions_.sendText, self->actions_.signedInUserId);
    auto sharing = contact_share_flow::shareContactViaForwardSheet(self->forwardSheet_, &self->snacks_, send,
                                                                   field(profile, "display_name"), field(profile, "username"));
    co_await std::move(sharing);
}

void ContactsViewModel::openNoteToSelf() {
    const std::optional<QString> me = actions_.signedInUserId ? actions_.signedInUserId() : std::nullopt;
    if (!me || !actions_.openChat) return;
    actions_.openChat(ChatToOpen{*me, QStringLiteral("Note to Self"), *me, true});
}

bool ContactsViewModel::missedCalls() const { return missedCalls_ && missedCalls_->hasUnseen(); }

QString ContactsViewModel::callsTooltip() const {
    return missedCalls() ? QStringLiteral("Calls — missed call") : QStringLiteral("Calls");
}

void ContactsViewModel::openCallHistory() {
    if (actions_.openCallHistory) actions_.openCallHistory();
}

void ContactsViewModel::addContact() {
    if (actions_.addContact) actions_.addContact();
}

void ContactsViewModel::removeContact(const QString& userId) {
    if (busy_) return;
    core::start(confirmUnfriend(userId), QStringLiteral("contacts remove"));
}

QCoro::Task<> ContactsViewModel::confirmUnfriend(QString userId) {
    if (!actions_.confirmRemoval || !actions_.unfriend) co_return;
    const auto guard = scope_.guard();
    QString name = shownName(userId);
    if (name.isEmpty()) name = field(profiles_.value(userId), "username").value_or(QString());
    if (name.isEmpty()) name = QStringLiteral("this user");
    auto asking = actions_.confirmRemoval(name);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !guard.alive()) co_return;
    auto call = actions_.unfriend;
    std::function<QCoro::Task<>()> action = [call, userId]() -> QCoro::Task<> { co_await call(userId); };
    auto removing = runAction(action, QStringLiteral("Could not unfriend: "));
    co_await std::move(removing);
}

}  // namespace velm::app
