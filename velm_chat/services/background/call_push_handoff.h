#pragma once

#include "velm_chat/services/background/push_message.h"

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Where "call.invite" and "call.missed" pushes go: the calls' own background steps. Until
// they exist here the default logs the push's kind and drops it.
class CallPushHandoff {
public:
    virtual ~CallPushHandoff() = default;
    // Needs no chat-database session. Never throws.
    virtual QCoro::Task<> processIncomingCallInvite(PushMessage message);
    // Runs with this context's chat session installed. Never throws.
    virtual QCoro::Task<> writeMissedCallSystemMessage(PushMessage message);
};

}  // namespace velm::chat
