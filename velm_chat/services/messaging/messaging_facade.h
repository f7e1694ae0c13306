#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/models/message_result.h"

#include <QString>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the providers and screens use of the chat library's messaging service; the service
// implements it, and tests stand in for it.
class MessagingFacade {
public:
    virtual ~MessagingFacade() = default;
    // The live chat list of the current session; throws NoChatSession without one.
    virtual std::shared_ptr<LiveQuery<std::vector<Chat>>> conversationsStream() = 0;
    // A plain text to the direct conversation with the user (the report flows). Throws a
    // StateError before the service is initialised; never after: failures are results. A
    // user without a key yet answers the failure send_failure_reason::kPeerWithoutKey, and
    // the text stays in the chat to go once the key exists; any other failure leaves nothing.
    virtual QCoro::Task<MessageResult> sendTextMessage(QString text, QString recipientUserId) = 0;
    // Forgets the cached joined-at time of the user in a conversation (after joining it).
    virtual void invalidateOwnJoinedAtCache(const QString& conversationId) = 0;
    // Stops the service's timers and streams; never fails.
    virtual QCoro::Task<> dispose() = 0;
    // Registers this device for whoever is signed in now and arms its heartbeat, once it
    // holds the account key: a sign-in or a link after the start has none armed yet.
    virtual void armDeviceHeartbeat() {}
};

}  // namespace velm::chat
