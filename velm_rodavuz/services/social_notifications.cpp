/*
 * Turns changes of the friendship cache into social events by comparing sets of ids. Every change
 * of the cache version runs check(), which takes a snapshot of requests, friends and invitations,
 * swaps it into seen_ and builds an event for what the previous snapshot lacked. The constructor's
 * handler posts these events; another caller of check() gets them back unposted, and the handler
 * will not find them again, because the snapshot has moved on.
 */
#include "velm_rodavuz/services/social_notifications.h"

#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/services/inbound/notification_texts.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/utils/logger.h"

#include <QHash>

#include <utility>

namespace velm::app {

namespace {

QString actorName(const QString& userId) {
    // A failed lookup must not lose the event, so it gets the name used for no user at all.
    try {
        return chat::notification_texts::senderName(chat::DatabaseService::instance().getUserById(userId));
    } catch (...) {
        return chat::notification_texts::senderName(std::nullopt);
    }
}

QString isoOf(const std::optional<core::DateTime>& at) { return at ? at->toUtc().toIso8601String() : QString(); }

QJsonObject socialEvent(const QString& kind, const QString& actorId, const QString& createdAt) {
    return {{"messageEvent", kind}, {"actorId", actorId}, {"actorName", actorName(actorId)}, {"createdAt", createdAt}};
}

}  // namespace

SocialNotifications::SocialNotifications(QObject* parent) : QObject(parent) {
    connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this, [this]() {
        for (const QJsonObject& e : check()) chat::NotificationService::instance().postSocialEvent(e);
    });
}

QList<QJsonObject> SocialNotifications::check() {
    const std::optional<QString> me = chat::SupabaseAuthProvider::signedInUserId();
    if (!me || !chat::FriendshipService::isLoaded()) {
        // Signing out drops the baseline. A cache that is merely not loaded keeps it, so what
        // changed meanwhile is still found at the next loaded look of the same account.
        if (!me) seen_.reset();
        return {};
    }
    Seen now{*me, chat::FriendshipService::incomingPendingIds(), chat::FriendshipService::outgoingPendingIds(),
             chat::FriendshipService::acceptedFriendIds(), {}};
    QHash<QString, QJsonObject> invites;
    for (const QJsonObject& invite : chat::FriendshipService::pendingGroupInvites()) {
        const QString id = invite.value(QLatin1String("conversation_id")).toString();
        if (id.isEmpty()) continue;
        now.invites.insert(id);
        invites.insert(id, invite);
    }
    // Stored before the return below, so a first look, or one after a change of account, leaves
    // its snapshot as the new baseline.
    const std::optional<Seen> before = std::exchange(seen_, now);
    if (!before || before->owner != *me) return {};

    QList<QJsonObject> out;
    for (const QString& id : now.incoming - before->incoming) {
        out << socialEvent(QStringLiteral("friend_request"), id, isoOf(chat::FriendshipService::requestedAtFor(id)));
    }
    // A new friend counts only when our request to them was pending before: with friends {a} then
    // and {a, b, c} now, and outgoing {b} then, b gives an event and c gives none.
    for (const QString& id : (now.friends - before->friends) & before->outgoing) {
        out << socialEvent(QStringLiteral("friend_accepted"), id, isoOf(chat::FriendshipService::friendsSinceFor(id)));
    }
    for (const QString& id : now.invites - before->invites) {
        const QJsonObject& invite = invites[id];
        const QString inviter = invite.value(QLatin1String("inviter_id")).toString();
        QJsonObject e = socialEvent(QStringLiteral("group_invite"), inviter, invite.value(QLatin1String("invited_at")).toString());
        QString name = invite.value(QLatin1String("inviter_display_name")).toString();
        if (name.isEmpty()) name = invite.value(QLatin1String("inviter_username")).toString();
        // The invitation's own name for the inviter, display name before username, only replaces
        // this placeholder; a name from the local database wins.
        if (!name.isEmpty() && e.value(QLatin1String("actorName")) == QLatin1String("Unknown User")) e.insert(QStringLiteral("actorName"), name);
        e.insert(QStringLiteral("conversationId"), id);
        e.insert(QStringLiteral("groupName"), invite.value(QLatin1String("conversation_name")).toString());
        out << e;
    }
    if (!out.isEmpty()) Logger::info(QStringLiteral("SOCIAL NOTIF: ") + QString::number(out.size()) + QStringLiteral(" new event(s)"));
    return out;
}

}  // namespace velm::app
