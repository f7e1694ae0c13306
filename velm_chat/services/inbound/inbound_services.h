#pragma once

#include "velm_chat/services/inbound/inbound_hooks.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QUrl>

#include <functional>

namespace velm::chat {

class DatabaseService;
class DeliveryAcknowledgmentService;
class EncryptionService;
class InboundBackend;
class MessageStatusManager;

// What the units of the inbound path share; all of it outlives them.
struct InboundServices {
    DatabaseService& data;
    EncryptionService& encryption;
    MessageStatusManager& statusManager;
    DeliveryAcknowledgmentService& acknowledgments;
    InboundBackend& backend;
    SignedInUserSource signedInUser;
    // The backend's address: media locations are accepted only under its storage.
    std::function<QUrl()> backendUrl;
    // Whether a catch-up sync pass runs; empty counts as no.
    std::function<bool()> isSyncing;
    InboundHooks hooks;
};

}  // namespace velm::chat
