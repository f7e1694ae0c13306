#pragma once

#include "core/date_time.h"

#include <QString>

namespace velm::chat {

// One acknowledgement waiting to be sent: the message, its sender and conversation, and
// when this device acknowledged it (local time).
struct PendingAck {
    QString messageId;
    QString senderId;
    QString conversationId;
    core::DateTime time;
};

}  // namespace velm::chat
