#pragma once

#include "velm_chat/services/background/push_message.h"

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct BackgroundServices;

// The background handler of data pushes, run on the push context ("bg"): it labels the
// context's log, paints the badge, and hands each kind to its step: calls to the calls'
// hand-off, social events to the notifications, wake-ups to the background sync.
namespace push_message_handler {

// Never throws; a failure is logged and kept in "last_background_error".
QCoro::Task<> velmChatFirebaseHandler(PushMessage message, std::shared_ptr<const BackgroundServices> services);

// Marks the friendship cache stale and posts the social notification.
QCoro::Task<> processSocialEvent(PushMessage message);

}  // namespace push_message_handler

}  // namespace velm::chat
