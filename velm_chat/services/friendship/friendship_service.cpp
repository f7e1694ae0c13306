/*
 * Keeps a per-thread cache of the signed-in user's friends, pending requests and group
 * invitations, and changes those relations through backend procedures. The cache is filled from
 * the local database by hydrateFromLocal or from the backend by refreshFromServer, which stores
 * the rows locally before it replaces the cached snapshot. Static readers go through ownSnapshot,
 * so they answer only for the account that owns the data. A change calls its procedure first and
 * then forces a reload, and realtime events force the same reload. Since the account can change
 * during an await, loads carry the epoch and user they began with and are checked against both
 * before they write.
 */
#include "velm_chat/services/friendship/friendship_service.h"

#include "core/async.h"
#include "core/completer.h"
#include "supabase/http_transport.h"
#include "supabase/realtime_channel.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/device_key_id.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/friendship_snapshot.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QPointer>

#include <memory>

namespace velm::chat {

namespace {

// The cache of this thread context.
struct FriendshipCache {
    // Friend ids, pending ids in both directions and their times. It is replaced as a whole, so
    // the sets in it come from one load.
    FriendshipSnapshot snapshot;
    // Has no owner of its own: readers reach it only after ownSnapshot has accepted the owner of
    // the friendship snapshot.
    QList<QJsonObject> groupInvites;
    // Set together with groupInvites to that list's size; code that changes one must change the
    // other.
    int groupInviteCount = 0;
    // True after a local hydration as well as after a server load, so it says that there is
    // something to show, not that it is fresh.
    bool loaded = false;
    // Whose rows the snapshot holds; none before the first fill.
    std::optional<QString> owner;
    // Set only by a finished server load. Hydration leaves it alone, which is why an unforced
    // ensureCacheLoaded still asks the backend after one.
    std::optional<QString> loadedForUserId;
    // The load that other callers can wait on. They hold their own shared pointer to it, so
    // clearing this field does not take it from under them.
    std::shared_ptr<core::Completer<void>> inFlight;
    std::shared_ptr<supabase::RealtimeChannel> channel;
    // The client that opened the channel and has to remove it. The guarded pointer turns null when
    // that client is destroyed, and then no removal is attempted.
    QPointer<supabase::SupabaseClient> channelClient;
    // Moves on at every reset, so a load started before it knows it is unwanted.
    quint64 epoch = 0;
    // Survives resetCacheForSignOut, so whoever installs it need not do so again for the next
    // account on this thread.
    std::function<void()> onFriendsChanged;
};

// One cache for each thread: data loaded on one is not visible on another. The object lives as
// long as its thread and a reset only empties it, so a coroutine that resumes on the same thread
// may hold the reference across an await, though the contents may have changed meanwhile.
FriendshipCache& cache() {
    thread_local FriendshipCache c;
    return c;
}

// Per thread like the cache it reports on, so a listener has to use the notifier of the thread on
// which the loads run.
VersionNotifier& versionNotifier() {
    thread_local VersionNotifier v;
    return v;
}

// The snapshot when it belongs to the signed-in user; else none.
const FriendshipSnapshot* ownSnapshot() {
    // The account is compared at each read, so a switch of user hides the old data at once, even
    // before a reset. The returned pointer leads into the live cache: use it immediately and do
    // not keep it across an await.
    const auto& c = cache();
    if (!c.owner) return nullptr;
    const auto me = SupabaseAuthProvider::signedInUserId();
    if (!me || *me != *c.owner) return nullptr;
    return &c.snapshot;
}

// Whether a load for the user started at the epoch may still write: nothing was reset,
// the user is still signed in and the installed chat database is that user's.
// A refresh that outlived its user (or the whole backend client, at sign-out and shut-down)
// is dropped, never thrown at whoever started it.
bool stillWanted(const QString& userId, quint64 epoch, const std::optional<QString>& signedIn) {
    // Catches what the user check cannot: a load started at epoch 3 is dropped after a reset to 4,
    // even when the same user has signed in again.
    if (cache().epoch != epoch) return false;
    // An empty optional equals no user id, so being signed out also ends here.
    if (signedIn != userId) return false;
    const auto session = ChatSession::current();  // current-session: compared with the refresh's user
    return session && session->account().owner() == userId;
}

QString errorText(std::exception_ptr error) { return core::exceptionText(error); }

}  // namespace

FriendshipService::FriendshipService(supabase::SupabaseClient* client) : client_(client) {}

// A service made without a client looks up the shared instance at each call instead of keeping a
// pointer to it.
supabase::SupabaseClient& FriendshipService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

// Asks whether the shared client exists before client() is used, so a service without its own
// client reports nobody signed in before initialization or after shutdown.
std::optional<QString> FriendshipService::signedInUser() const {
    if (!client_ && !supabase::SupabaseClient::isInitialized()) return std::nullopt;
    return SupabaseAuthProvider::userIdOf(client().auth());
}

// Name and arguments are taken by value because they must live in the coroutine's frame while the
// request is pending; references could outlast the caller's temporaries. A backend error leaves
// through the co_await to the caller.
QCoro::Task<QJsonValue> FriendshipService::rpc(QString name, QJsonObject args) const {
    supabase::RpcOptions options;
    options.timeoutMs = supabase::QtHttpTransport::kDefaultTimeoutMs;
    auto pending = client().rpc(name, args, options);
    QJsonValue answer = co_await std::move(pending);
    co_return answer;
}

// Without a snapshot of the signed-in user the answer is "stranger" too, so before the first load
// that word can also mean not known yet; isLoaded tells the two apart. An id found both in
// friendIds and in outgoingPendingIds gives "friend".
QString FriendshipService::relationshipFor(const QString& userId) {
    const auto* s = ownSnapshot();
    if (!s) return QStringLiteral("stranger");
    if (s->friendIds.contains(userId)) return QStringLiteral("friend");
    if (s->outgoingPendingIds.contains(userId)) return QStringLiteral("outgoing");
    if (s->incomingPendingIds.contains(userId)) return QStringLiteral("incoming");
    return QStringLiteral("stranger");
}

// False covers both a user who is no friend and a cache that has no data for this account.
bool FriendshipService::isFriendCached(const QString& userId) {
    const auto* s = ownSnapshot();
    return s && s->friendIds.contains(userId);
}

// Looks only among pending requests; none when the id has no entry there or the cache is another
// account's.
std::optional<core::DateTime> FriendshipService::requestedAtFor(const QString& userId) {
    const auto* s = ownSnapshot();
    if (!s) return std::nullopt;
    const auto it = s->pendingRequestedAt.constFind(userId);
    if (it == s->pendingRequestedAt.cend()) return std::nullopt;
    return *it;
}

// The counterpart of requestedAtFor for accepted friendships, with the same empty result for an
// unknown id.
std::optional<core::DateTime> FriendshipService::friendsSinceFor(const QString& userId) {
    const auto* s = ownSnapshot();
    if (!s) return std::nullopt;
    const auto it = s->friendsSince.constFind(userId);
    if (it == s->friendsSince.cend()) return std::nullopt;
    return *it;
}

// Returns a set of its own rather than a reference, so the caller may keep it while a refresh
// replaces the snapshot.
QSet<QString> FriendshipService::acceptedFriendIds() {
    const auto* s = ownSnapshot();
    return s ? s->friendIds : QSet<QString>();
}

QSet<QString> FriendshipService::incomingPendingIds() {
    const auto* s = ownSnapshot();
    return s ? s->incomingPendingIds : QSet<QString>();
}

QSet<QString> FriendshipService::outgoingPendingIds() {
    const auto* s = ownSnapshot();
    return s ? s->outgoingPendingIds : QSet<QString>();
}

// The snapshot's owner guards the invitations too, as they carry none themselves; another account
// gets an empty list.
QList<QJsonObject> FriendshipService::pendingGroupInvites() {
    return ownSnapshot() ? cache().groupInvites : QList<QJsonObject>();
}

int FriendshipService::pendingGroupInviteCount() { return ownSnapshot() ? cache().groupInviteCount : 0; }

bool FriendshipService::isLoaded() { return ownSnapshot() && cache().loaded; }

VersionNotifier& FriendshipService::cacheVersion() { return versionNotifier(); }

// Hands out the stored function itself, so assigning to the result installs the hook for this
// thread.
std::function<void()>& FriendshipService::onFriendsChanged() { return cache().onFriendsChanged; }

// Empties the cache at once and leaves only the channel's removal to run later, so callers need
// not wait for the network. Listeners are told after the fields are cleared and therefore redraw
// from an empty cache.
void FriendshipService::resetCacheForSignOut() {
    auto& c = cache();
    c.snapshot = {};
    c.groupInvites.clear();
    c.groupInviteCount = 0;
    c.loaded = false;
    c.owner.reset();
    c.loadedForUserId.reset();
    // Detaches the running load without cancelling it: its waiters are still released, while a
    // load for the next account starts afresh instead of joining it.
    c.inFlight.reset();
    // Must move on with the clearing, or a load that is still running could fill the emptied cache
    // again.
    ++c.epoch;
    // Channel and client are taken out of the cache before the removal starts, so a subscription
    // made meanwhile is not the one removed.
    auto channel = std::exchange(c.channel, nullptr);
    QPointer<supabase::SupabaseClient> holder = std::exchange(c.channelClient, nullptr);
    versionNotifier().increment();
    if (channel && holder) {
        // The lambda captures nothing and receives its state as parameters. Parameters are kept in
        // the coroutine's frame, whereas captures would vanish with the lambda object when this
        // function returns.
        auto remove = [](QPointer<supabase::SupabaseClient> client,
                         std::shared_ptr<supabase::RealtimeChannel> held) -> QCoro::Task<> {
            try {
                if (client) co_await client->realtime().removeChannel(held);
            } catch (...) {
                Logger::warning(QStringLiteral("FRIENDSHIP: failed to remove channel on sign-out: ") +
                                core::currentExceptionText());
            }
        };
        core::start(remove(holder, channel), QStringLiteral("friendship channel removal"));
    }
}

// False without a channel, and also while a channel exists but its join has not completed.
bool FriendshipService::realtimeJoined() { return cache().channel && cache().channel->isJoined(); }

// Counts UTF-16 units, as QString does: a text of exactly 100 is returned unchanged, one of 101
// becomes its first 100 plus "...", 103 in all.
QString FriendshipService::introPreview(const QString& text) {
    return text.size() > 100 ? text.left(100) + QStringLiteral("...") : text;
}

// Gives screens something to show without the network. It awaits nothing, so on this thread no
// reset or account change can slip in between the owner check and the writes.
QCoro::Task<> FriendshipService::hydrateFromLocal() {
    const auto me = signedInUser();
    if (!me) co_return;
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const auto session = ChatSession::current();
        // The open database may belong to a different account than the backend session; its rows
        // must not be cached under this user's id.
        if (!session || session->account().owner() != *me) {
            Logger::warning(QStringLiteral("FRIENDSHIP: hydrateFromLocal failed: the chat database is another account's"));
            co_return;
        }
        auto& c = cache();
        c.snapshot = friendship_rows::fromLocal(*me, db.getAllFriendships());
        c.owner = *me;
        // Invitations have a handler of their own, so a failure to read them still leaves the
        // friendships hydrated and the cache marked as loaded.
        try {
            QList<QJsonObject> invites;
            for (const GroupInvite& row : db.getMyGroupInvites(*me)) invites << friendship_rows::invitationFromLocal(row);
            c.groupInvites = invites;
            c.groupInviteCount = int(invites.size());
        } catch (...) {
            Logger::warning(QStringLiteral("FRIENDSHIP: hydrate group invites failed: ") + core::currentExceptionText());
        }
        c.loaded = true;
        versionNotifier().increment();
        Logger::info(QStringLiteral("FRIENDSHIP: hydrated from local friends=%1 incoming=%2 outgoing=%3 groupInvites=%4")
                         .arg(c.snapshot.friendIds.size())
                         .arg(c.snapshot.incomingPendingIds.size())
                         .arg(c.snapshot.outgoingPendingIds.size())
                         .arg(c.groupInviteCount));
    } catch (...) {
        Logger::warning(QStringLiteral("FRIENDSHIP: hydrateFromLocal failed: ") + core::currentExceptionText());
    }
}

// Unforced, it returns at once when the backend has already been loaded for this user. Otherwise
// it runs refreshFromServer behind a completer that concurrent callers can wait on.
QCoro::Task<> FriendshipService::ensureCacheLoaded(bool forceRefresh) {
    const auto me = signedInUser();
    if (!me) co_return;
    if (!forceRefresh && cache().loadedForUserId == *me) co_return;
    std::shared_ptr<core::Completer<void>> running = cache().inFlight;
    if (running) {
        try {
            co_await running->wait();
        } catch (...) {
        }
        // An unforced caller is content with the load it joined, even if that one failed. A forced
        // caller goes on to a load of its own, because the joined one may have read the lists
        // before the change that the caller wants to see.
        if (!forceRefresh) co_return;
    }
    auto mine = std::make_shared<core::Completer<void>>();
    cache().inFlight = mine;
    co_await refreshFromServer(*me);
    // A refresh that failed on the network or in storage also returns normally, so waiters are
    // released either way and learn the outcome only from the cache.
    mine->complete();
    // A reset or a later forced load may have replaced the entry meanwhile; clearing it unchecked
    // would hide that newer load from callers who should join it.
    if (cache().inFlight == mine) cache().inFlight.reset();
}

// Fetches both lists, checks that the result is still wanted, writes the database and only then
// the cache. A failure in an earlier step leaves the cached snapshot untouched.
QCoro::Task<> FriendshipService::refreshFromServer(QString userId) {
    // Epoch and session are taken before the first await, so they describe the account the load
    // began for and not the one present when the answers arrive.
    const quint64 epoch = cache().epoch;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    FriendshipRefresh refresh;
    try {
        QJsonObject none;
        // Both lists are asked at once; each call is awaited to its end before a failure
        // of the other is raised.
        auto friendsCall = rpc(QStringLiteral("list_friends"), none);
        auto pendingCall = rpc(QStringLiteral("list_pending_requests"), none);
        QJsonValue friends;
        // Held instead of handled on the spot, since C++ allows no co_await inside a catch handler
        // and the second call still has to be awaited.
        std::exception_ptr friendsFailure;
        try {
            friends = co_await std::move(friendsCall);
        } catch (...) {
            friendsFailure = std::current_exception();
        }
        const QJsonValue pending = co_await std::move(pendingCall);
        if (friendsFailure) std::rethrow_exception(friendsFailure);
        // An answer that is not a JSON array, null for instance, becomes an empty array here and
        // counts as no rows.
        refresh = friendship_rows::fromServer(userId, friends.toArray(), pending.toArray(), core::DateTime::now());
    } catch (...) {
        Logger::warning(QStringLiteral("FRIENDSHIP: ensureCacheLoaded failed: ") + core::currentExceptionText());
        co_return;
    }
    // The check comes after the last await before the writes; placed any earlier, an account
    // change during the remaining wait would go unnoticed.
    if (!stillWanted(userId, epoch, signedInUser())) {
        Logger::info(QStringLiteral("FRIENDSHIP: refresh for ") + userId + QStringLiteral(" dropped: the user changed"));
        co_return;
    }
    try {
        ChatDatabase& db = ChatSession::dbOf(session);
        for (const auto& user : refresh.users) db.upsertUser(user);
        // These users are written only when the database has no row for them, so an existing row
        // is not overwritten. Entries without an id are skipped.
        for (const auto& user : refresh.usersIfAbsent) {
            if (user.id.value() && !db.getUserById(*user.id.value())) db.upsertUser(user);
        }
        db.replaceFriendships(refresh.rows);
    } catch (...) {
        Logger::warning(QStringLiteral("FRIENDSHIP: ensureCacheLoaded failed: ") + core::currentExceptionText());
        co_return;
    }
    // From here to the next await nothing else runs on this thread, so readers see the new
    // snapshot together with its owner and never one without the other.
    auto& c = cache();
    c.snapshot = std::move(refresh.snapshot);
    c.owner = userId;
    c.loadedForUserId = userId;
    c.loaded = true;
    co_await refreshGroupInvites(userId, epoch);
    // After a reset the fields read below are no longer this load's, and the reset has already
    // notified the listeners itself.
    if (cache().epoch != epoch) co_return;
    // Incremented once, after the invitations, so that one redraw shows both parts. When the
    // invitations failed, the new friend lists are still announced.
    versionNotifier().increment();
    Logger::info(QStringLiteral("FRIENDSHIP: cache refreshed friends=%1 incoming=%2 outgoing=%3 groupInvites=%4 v=%5")
                     .arg(c.snapshot.friendIds.size())
                     .arg(c.snapshot.incomingPendingIds.size())
                     .arg(c.snapshot.outgoingPendingIds.size())
                     .arg(c.groupInviteCount)
                     .arg(versionNotifier().value()));
}

// Replaces the stored and the cached invitations, under the epoch of the friendship load that
// called it. Failures are logged here and the former list stays, so they do not undo the
// friendship part.
QCoro::Task<> FriendshipService::refreshGroupInvites(QString userId, quint64 epoch) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        // Selects the user's own participant rows that are pending, in a group and not left. The
        // inner join matters: with it the is_group condition drops the participant row itself, not
        // just the embedded conversation.
        auto query = client()
                         .from(QStringLiteral("participants"))
                         .select(QStringLiteral("conversation_id, invited_by, joined_at, conversations!inner(id, name, "
                                                "is_group), inviter:invited_by(id, username, display_name, avatar_url)"))
                         .eq(QStringLiteral("user_id"), userId)
                         .eq(QStringLiteral("invite_status"), QStringLiteral("pending"))
                         .eq(QStringLiteral("conversations.is_group"), true)
                         .isNull(QStringLiteral("left_at"))
                         .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        // Checked again because this query was another await after the check in refreshFromServer.
        if (!stillWanted(userId, epoch, signedInUser())) co_return;
        QList<QJsonObject> invites;
        std::vector<GroupInvitesCompanion> local;
        const core::DateTime now = core::DateTime::now();
        for (const QJsonValue& row : rows.toArray()) {
            invites << friendship_rows::invitationFromServer(row.toObject());
            local.push_back(friendship_rows::localInvitation(userId, invites.back(), now));
        }
        // The database is written before the cache, so if storing throws, the cached list and its
        // count keep their former values.
        ChatSession::dbOf(session).replaceMyGroupInvites(userId, local);
        auto& c = cache();
        c.groupInvites = invites;
        c.groupInviteCount = int(invites.size());
    } catch (...) {
        Logger::warning(QStringLiteral("FRIENDSHIP: pending group invites refresh failed: ") +
                        core::currentExceptionText());
    }
}

// Replaces this thread's channel with a new one for the signed-in user, so calling it again does
// not leave two channels delivering the same changes.
QCoro::Task<> FriendshipService::subscribeRealtime() {
    const auto me = signedInUser();
    if (!me) co_return;
    auto& c = cache();
    // Taken out of the cache before the await, so a reset during the wait does not try to remove
    // the same channel again. A failed removal is ignored and the new subscription goes ahead.
    if (auto held = std::exchange(c.channel, nullptr)) {
        QPointer<supabase::SupabaseClient> holder = std::exchange(c.channelClient, nullptr);
        try {
            if (holder) co_await holder->realtime().removeChannel(held);
        } catch (...) {
        }
    }
    // The handlers can outlive the client, so they hold a guarded pointer and do nothing once it
    // is null.
    QPointer<supabase::SupabaseClient> owner(&client());
    const QString user = *me;
    auto refresh = [owner](bool withCallback) {
        if (!owner) return;
        auto run = [](QPointer<supabase::SupabaseClient> client, bool callback) -> QCoro::Task<> {
            if (!client) co_return;
            // Lives in the coroutine's frame and so stays valid for the whole refresh, independent
            // of the service on which subscribeRealtime was called.
            FriendshipService service(client.data());
            co_await service.ensureCacheLoaded(true);
            if (!callback) co_return;
            // Works on a copy, so the hook may be replaced while it runs. It is called even after
            // a refresh that failed, because ensureCacheLoaded returns normally then too; its own
            // exceptions are swallowed.
            if (auto hook = cache().onFriendsChanged) {
                try {
                    hook();
                } catch (...) {
                }
            }
        };
        core::start(run(owner, withCallback), QStringLiteral("friendship realtime refresh"));
    };
    auto channel = client().realtime().channel(QStringLiteral("friendship-") + user);
    const QString publicSchema = QStringLiteral("public");
    const auto all = supabase::PostgresChangeEvent::all;
    // A friendship row can name the user in either of two columns and each registration carries
    // one filter, hence this pair of handlers.
    channel->onPostgresChanges(all, publicSchema, QStringLiteral("friendships"), QStringLiteral("user_a=eq.") + user,
                               [refresh](const supabase::PostgresChangePayload&) { refresh(true); });
    channel->onPostgresChanges(all, publicSchema, QStringLiteral("friendships"), QStringLiteral("user_b=eq.") + user,
                               [refresh](const supabase::PostgresChangePayload&) { refresh(true); });
    channel->onPostgresChanges(all, publicSchema, QStringLiteral("participants"), QStringLiteral("user_id=eq.") + user,
                               [refresh](const supabase::PostgresChangePayload&) { refresh(true); });
    // Covers people whom the user has invited. Such a change concerns the invitation list of that
    // group, so it goes to DatabaseService by conversation id instead of reloading the friends.
    channel->onPostgresChanges(
        all, publicSchema, QStringLiteral("participants"), QStringLiteral("invited_by=eq.") + user,
        [refresh](const supabase::PostgresChangePayload& change) {
            QString id = change.newRecord.value(QLatin1String("conversation_id")).toString();
            // A deletion carries no new record, so the id is then sought in the old one. If
            // neither has it, the cache is reloaded without calling the hook.
            if (id.isEmpty()) id = change.oldRecord.value(QLatin1String("conversation_id")).toString();
            if (id.isEmpty()) {
                refresh(false);
                return;
            }
            try {
                DatabaseService::instance().listGroupPendingInvites(id);
            } catch (...) {
                Logger::warning(QStringLiteral("FRIENDSHIP: admin invite RT refresh(") + id +
                                QStringLiteral(") failed: ") + core::currentExceptionText());
            }
        });
    // Comes after the registrations because Supabase Realtime receives the list of watched changes
    // with the join.
    channel->subscribe();
    cache().channel = channel;
    cache().channelClient = owner;
    Logger::info(QStringLiteral("FRIENDSHIP: realtime channel subscribed for ") + user);
}

// Sends the request and, if it carried a note, stores a readable copy of that note locally.
// Without a note the three note arguments go out as JSON null. An error from the procedure leaves
// before anything is stored.
QCoro::Task<SendRequestResult> FriendshipService::sendRequest(QString targetUserId, std::optional<IntroNote> note) {
    // The request is this account's: its note's copy and the refresh after it belong to it.
    const std::optional<QString> me = signedInUser();
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QJsonObject args{{"p_target", targetUserId},
                     {"p_encrypted_content", note ? QJsonValue(note->encryptedContent) : QJsonValue()},
                     {"p_iv", note ? QJsonValue(note->iv) : QJsonValue()},
                     {"p_metadata", note ? QJsonValue(note->encryptionMetadata) : QJsonValue()}};
    auto call = rpc(QStringLiteral("send_friend_request_with_intro"), args);
    const QJsonValue answer = co_await std::move(call);
    // Stands when the answer is no object or has no text status; otherwise a status such as
    // "ACCEPTED" is returned as "accepted".
    SendRequestResult result{QStringLiteral("pending")};
    // Evaluated anew at each use, since its answer can change with every await. Comparing the
    // session as well as the user notices a sign-out followed by a sign-in of the same user.
    const auto sameAccount = [&] { return me && session && ChatSession::stillCurrent(session) && signedInUser() == me; };
    if (!sameAccount()) {
        Logger::info(QStringLiteral("FRIENDSHIP: request to ") + targetUserId +
                     QStringLiteral(" sent; the account changed since, so nothing is stored here"));
    }
    if (answer.isObject()) {
        const QJsonObject map = answer.toObject();
        const QJsonValue status = map.value(QLatin1String("status"));
        if (status.isString()) result.status = status.toString().toLower();
        const QString conversationId = map.value(QLatin1String("conversation_id")).toString();
        const QString messageId = map.value(QLatin1String("message_id")).toString();
        // The copy needs both ids from the answer as its keys and both forms of the text as its
        // content; if one is empty, no copy is made.
        if (sameAccount() && note && !conversationId.isEmpty() && !messageId.isEmpty() && !note->encryptedContent.isEmpty() &&
            !note->plaintextContent.isEmpty()) {
            std::exception_ptr failure;
            try {
                auto mirroring = materialiseLocalIntroMessage(*me, session, conversationId, messageId, targetUserId, *note);
                co_await std::move(mirroring);
            } catch (...) {
                failure = std::current_exception();
            }
            // The backend already has the request by now, so a failed copy is only logged and the
            // caller still receives the status.
            if (failure) {
                Logger::warning(QStringLiteral("FRIENDSHIP: local intro mirror failed for ") + messageId +
                                QStringLiteral(": ") + errorText(failure));
            }
        }
    }
    co_await refreshForTheSameAccount(me, session);
    co_return result;
}

QCoro::Task<> FriendshipService::refreshForTheSameAccount(std::optional<QString> me,
                                                          std::shared_ptr<ChatSession> session) {
    // The refresh after a change is the changing account's; the next one refreshes for itself.
    if (!me || !session || !ChatSession::stillCurrent(session) || signedInUser() != me) {
        Logger::info(QStringLiteral("FRIENDSHIP: no refresh after the change — the account changed"));
        co_return;
    }
    co_await ensureCacheLoaded(true);
}

// Makes sure the chat exists, then adds the message under the id the backend gave it and updates
// the chat's preview. Exceptions pass to sendRequest, which logs them.
QCoro::Task<> FriendshipService::materialiseLocalIntroMessage(QString me, std::shared_ptr<ChatSession> session,
                                                              QString conversationId, QString messageId,
                                                              QString targetUserId, IntroNote note) {
    // The copy belongs in the sender's own database only.
    if (!session || session->account().owner() != me) throw NoChatSession::instance();
    auto& data = DatabaseService::of(session);
    // Holds the id of the request's target, the other party of the chat; the message row below is
    // made with the user's own id.
    const std::optional<QString> sender = targetUserId;
    auto resolving = data.getOrCreateChatForConversation(conversationId, me, sender);
    co_await std::move(resolving);
    ChatDatabase& db = ChatSession::dbOf(session);
    // The message may already be stored, or this may be a repeat; the existing row is kept and the
    // chat's preview is not touched.
    if (db.getMessageById(messageId)) co_return;
    auto reading = DeviceKeyId::read(me);
    const auto deviceId = co_await std::move(reading);
    // Read once, so the message's two times and the chat's last-message time are identical.
    const core::DateTime now = core::DateTime::now();
    auto row = MessagesCompanion::insert(messageId, conversationId, me, QStringLiteral("text"), QStringLiteral("sent"),
                                         QString(), QString(), QString());
    row.content = note.plaintextContent;
    row.encryptionStatus = QStringLiteral("encrypted");
    row.isEncrypted = true;
    row.encryptedContent = note.encryptedContent;
    // An empty iv and a missing authTag or device id leave their columns unset instead of storing
    // empty text.
    if (!note.iv.isEmpty()) row.iv = note.iv;
    const QJsonValue tag = note.encryptionMetadata.value(QLatin1String("authTag"));
    if (tag.isString()) row.authTag = tag.toString();
    if (deviceId) row.originDeviceId = *deviceId;
    row.createdAt = now;
    row.updatedAt = now;
    // Reading the device id was an await, so the session is checked again directly before the two
    // writes.
    session->requireCurrent();
    db.sendMessage(row);
    db.updateChatLastMessage(conversationId, messageId, introPreview(note.plaintextContent), me, now,
                             QStringLiteral("sent"));
}

// User and session are noted before the call, so the refresh afterwards can tell whether the
// account is still the same. The result is the procedure's text answer, empty when it returned
// something other than a string.
QCoro::Task<QString> FriendshipService::acceptRequest(QString otherUserId) {
    const std::optional<QString> me = signedInUser();
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QJsonObject args{{"p_other", otherUserId}};
    auto call = rpc(QStringLiteral("accept_friend_request"), args);
    const QJsonValue answer = co_await std::move(call);
    co_await refreshForTheSameAccount(me, session);
    co_return answer.toString();
}

// The answer is not used; a refusal by the backend arrives as an exception and skips the refresh.
QCoro::Task<> FriendshipService::declineRequest(QString otherUserId) {
    const std::optional<QString> me = signedInUser();
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QJsonObject args{{"p_other", otherUserId}};
    auto call = rpc(QStringLiteral("decline_friend_request"), args);
    co_await std::move(call);
    co_await refreshForTheSameAccount(me, session);
}

QCoro::Task<> FriendshipService::cancelRequest(QString otherUserId) {
    const std::optional<QString> me = signedInUser();
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const QJsonObject args{{"p_other", otherUserId}};
    auto call = rpc(QStringLiteral("cancel_friend_request"), args);
    co_await std::move(call);
    co_await refreshForTheSameAccount(me, session);
}

// A normal return means that the backend ended the friendship, not that the cache is fresh: a
// failed refresh is only logged. The cache is not edited by hand; the friend disappears from it
// with the reload.
QCoro::Task<> FriendshipService::unfriend(QString otherUserId) {
    Logger::info(QStringLiteral("FRIENDSHIP: unfriend RPC start for ") + otherUserId);
    const QJsonObject args{{"p_other", otherUserId}};
    auto call = rpc(QStringLiteral("unfriend"), args);
    co_await std::move(call);
    Logger::info(QStringLiteral("FRIENDSHIP: unfriend RPC ok, refreshing cache"));
    co_await ensureCacheLoaded(true);
    Logger::info(QStringLiteral("FRIENDSHIP: unfriend cache refreshed, friendIds=%1").arg(acceptedFriendIds().size()));
}

// Accepts on the backend first, then removes the stored invitation, lets DatabaseService do its
// part for the conversation and reloads. If the procedure fails, the invitation stays stored.
QCoro::Task<> FriendshipService::acceptGroupInvite(QString conversationId) {
    const QJsonObject args{{"p_conversation_id", conversationId}};
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const auto me = signedInUser();
    auto call = rpc(QStringLiteral("accept_group_invite"), args);
    co_await std::move(call);
    // The invitation was this account's: the next account's list and chats stay as they are.
    if (me) ChatSession::dbOf(session).deleteGroupInvite(conversationId, *me);
    std::exception_ptr failure;
    try {
        auto accepting = DatabaseService::of(session).onGroupInviteAccepted(conversationId);
        co_await std::move(accepting);
    } catch (...) {
        failure = std::current_exception();
    }
    // The acceptance cannot be taken back by a local failure, so it is logged and the reload below
    // still runs.
    if (failure) {
        Logger::warning(QStringLiteral("FRIENDSHIP: acceptGroupInvite post-work failed for ") + conversationId +
                        QStringLiteral(": ") + errorText(failure));
    }
    co_await ensureCacheLoaded(true);
}

// Like acceptGroupInvite but without the work on the conversation, as the user does not join it.
QCoro::Task<> FriendshipService::declineGroupInvite(QString conversationId) {
    const QJsonObject args{{"p_conversation_id", conversationId}};
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    const auto me = signedInUser();
    auto call = rpc(QStringLiteral("decline_group_invite"), args);
    co_await std::move(call);
    if (me) ChatSession::dbOf(session).deleteGroupInvite(conversationId, *me);
    co_await ensureCacheLoaded(true);
}

}  // namespace velm::chat
