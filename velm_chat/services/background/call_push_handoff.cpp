/*
 * Default handling for call pushes: each method logs the shape of the push data and drops it.
 */
#include "velm_chat/services/background/call_push_handoff.h"

#include "velm_chat/utils/logger.h"

namespace velm::chat {

QCoro::Task<> CallPushHandoff::processIncomingCallInvite(PushMessage message) {
    Logger::info(QStringLiteral("BACKGROUND: call.invite dropped — no background call steps in this build (") +
                 pushDataShape(message.data) + QStringLiteral(")"));
    // With nothing to await, this co_return is what makes the body a coroutine.
    co_return;
}

QCoro::Task<> CallPushHandoff::writeMissedCallSystemMessage(PushMessage message) {
    Logger::info(QStringLiteral("BACKGROUND: call.missed dropped — no background call steps in this build (") +
                 pushDataShape(message.data) + QStringLiteral(")"));
    co_return;
}

}  // namespace velm::chat
