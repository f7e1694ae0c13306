#include "velm_rodavuz/screens/home/contacts_attention.h"

#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {
// No call engine yet, so no missed call is ever unseen.
bool missedCallBadgeOn() {
    static const bool logged = [] {
        Logger::info(QStringLiteral("MISSED_CALL_BADGE: the missed-call badge: not available in this program"));
        return true;
    }();
    Q_UNUSED(logged);
    return false;
}
}  // namespace

ContactsAttention::ContactsAttention(QObject* parent) : QObject(parent) {
    connect(&chat::FriendshipService::cacheVersion(), &chat::VersionNotifier::changed, this, &ContactsAttention::refresh);
    refresh();
}

void ContactsAttention::refresh() {
    const bool on = !chat::FriendshipService::incomingPendingIds().isEmpty() ||
                    chat::FriendshipService::pendingGroupInviteCount() > 0 || missedCallBadgeOn();
    if (on == on_) return;
    on_ = on;
    Q_EMIT changed();
}

}  // namespace velm::app
