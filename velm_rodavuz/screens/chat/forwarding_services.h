#pragma once

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/data/local_sends.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// What selecting and forwarding ask of the services around the screen; tests replace them.
struct ForwardingServices {
    // Target id to whether its copy went out, in the order of the targets.
    std::function<QCoro::Task<std::vector<std::pair<QString, bool>>>(chat::Message, QStringList,
                                                                     chat::MessageService::ForwardOptions)>
        forwardMessage;
    std::function<bool(const chat::Message&, const std::optional<QString>& imageOverride)> mediaReady;
    // A copy in the user's own notes chat, on this device only.
    std::function<void(const QString& ownId, const chat::NoteToSelf& note)> insertNote;
    std::function<std::optional<chat::Message>(const QString& id)> messageById;
};
ForwardingServices withDefaultForwarding(ForwardingServices services, core::ProviderScope* scope);

}  // namespace velm::app
