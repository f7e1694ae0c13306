#pragma once

#include "core/providers.h"

#include <QString>

#include <functional>
#include <memory>

namespace velm::chat {

class MessageService;
struct InboundHooks;

// The application scope's message service of the signed-in user. Built over the data
// façade, with its receiving side and sync attached; a rebuild builds a new instance and
// registers no clean-up, so whoever holds an instance disposes it.
extern const core::Provider<std::shared_ptr<MessageService>> messageServiceProvider;

// The receiving side's neighbours in this program: notifications (none for a sender whose
// messages the user blocked), reaction scroll targets and automatic downloads.
InboundHooks programInboundHooks();

// The program's avatar sync for the sender of an incoming message, installed by the app
// (not awaited); while empty the step is left out and says so once.
std::function<void(QString userId)>& senderAvatarSync();

}  // namespace velm::chat
