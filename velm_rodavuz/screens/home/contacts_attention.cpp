#include "velm_rodavuz/screens/home/contacts_attention.h"

#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_rodavuz/screens/calls/missed_call_badge.h"

namespace velm::app {

ContactsAttention::ContactsAttention(QObject* parent) : ContactsAttention(MissedCallBadge::instance(), parent) {}

ContactsAttention::ContactsAttention(MissedCallBadge& missedCalls, QObject* parent)
    : QObject(parent), missedCalls_(&missedCalls) {
    connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this, &ContactsAttention::refresh);
    // The home starts the badge; the dot only follows it.
    connect(&missedCalls, &MissedCallBadge::hasUnseenChanged, this, &ContactsAttention::refresh);
    refresh();
}

void ContactsAttention::refresh() {
    const bool on = !chat::FriendshipService::incomingPendingIds().isEmpty() ||
                    chat::FriendshipService::pendingGroupInviteCount() > 0 ||
                    (missedCalls_ && missedCalls_->hasUnseen());
    if (on == on_) return;
    on_ = on;
    Q_EMIT changed();
}

}  // namespace velm::app
