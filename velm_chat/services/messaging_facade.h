#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/chats_table.h"

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the providers use of the chat library's messaging service; the service implements
// it, and tests stand in for it.
class MessagingFacade {
public:
    virtual ~MessagingFacade() = default;
    // The live chat list of the current session; throws NoChatSession without one.
    virtual std::shared_ptr<LiveQuery<std::vector<Chat>>> conversationsStream() = 0;
    // Stops the service's timers and streams; never fails.
    virtual QCoro::Task<> dispose() = 0;
};

}  // namespace velm::chat
