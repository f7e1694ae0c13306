#pragma once

#include "core/date_time.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

class ChatSession;
class VersionNotifier;

struct SendRequestResult {
    // Lower-cased; "accepted" when the other side had already asked.
    QString status;
};

// The note of a friend request, already encrypted for the target; the plain text only
// feeds the local copy of the intro message.
struct IntroNote {
    QString encryptedContent;
    QString iv;
    QJsonObject encryptionMetadata;
    QString plaintextContent;
};

// Who is a friend of the signed-in user, who has a request pending either way and which
// group invitations wait, kept in one cache per thread context that is synchronous to read;
// and every change of these relations through the backend's procedures.
//
// The cache belongs to the user it was loaded for: while another user is signed in every
// reader answers as for an empty cache. A load is tagged with its user and its result is
// dropped, before anything is written, when the user changed or the cache was reset while
// it ran.
class FriendshipService {
public:
    // Over this thread's backend client when none is given.
    explicit FriendshipService(supabase::SupabaseClient* client = nullptr);

    // "friend", "outgoing", "incoming" or "stranger"; the first match wins.
    static QString relationshipFor(const QString& userId);
    static bool isFriendCached(const QString& userId);
    static std::optional<core::DateTime> requestedAtFor(const QString& userId);
    static std::optional<core::DateTime> friendsSinceFor(const QString& userId);
    static QSet<QString> acceptedFriendIds();
    static QSet<QString> friendIds() { return acceptedFriendIds(); }
    static QSet<QString> incomingPendingIds();
    static QSet<QString> outgoingPendingIds();
    static QList<QJsonObject> pendingGroupInvites();
    static int pendingGroupInviteCount();
    static bool isLoaded();
    // Incremented after every refresh, hydration and reset.
    static VersionNotifier& cacheVersion();
    // Run after each refresh that a realtime change started (the avatar sync installs it).
    static std::function<void()>& onFriendsChanged();
    // Forgets the cache and its channel; a load under way finds its result unwanted.
    static void resetCacheForSignOut();
    // Whether the "friendship-" channel of this context is joined.
    static bool realtimeJoined();

    // Never fail: failures are logged and the cache stays as it was.
    QCoro::Task<> hydrateFromLocal();
    QCoro::Task<> ensureCacheLoaded(bool forceRefresh = false);
    QCoro::Task<> subscribeRealtime();

    // Throw the backend's error; nothing local changes then.
    QCoro::Task<SendRequestResult> sendRequest(QString targetUserId, std::optional<IntroNote> note = std::nullopt);
    QCoro::Task<QString> acceptRequest(QString otherUserId);
    QCoro::Task<> declineRequest(QString otherUserId);
    QCoro::Task<> cancelRequest(QString otherUserId);
    QCoro::Task<> unfriend(QString otherUserId);
    QCoro::Task<> acceptGroupInvite(QString conversationId);
    QCoro::Task<> declineGroupInvite(QString conversationId);

    // The chat preview of an intro note: the text, or its first 100 characters and "...".
    static QString introPreview(const QString& text);

private:
    supabase::SupabaseClient& client() const;
    std::optional<QString> signedInUser() const;
    QCoro::Task<QJsonValue> rpc(QString name, QJsonObject args) const;
    QCoro::Task<> refreshFromServer(QString userId);
    // The forced refresh after a change, only while the account that made it (`me`, under
    // `session`) is still the signed-in one.
    QCoro::Task<> refreshForTheSameAccount(std::optional<QString> me, std::shared_ptr<ChatSession> session);
    QCoro::Task<> refreshGroupInvites(QString userId, quint64 epoch);
    // The note's copy in the sender's own database: `me` and the session the request was
    // sent under.
    static QCoro::Task<> materialiseLocalIntroMessage(QString me, std::shared_ptr<ChatSession> session,
                                                      QString conversationId, QString messageId, QString targetUserId,
                                                      IntroNote note);

    supabase::SupabaseClient* client_;
};

}  // namespace velm::chat
