#pragma once

#include "velm_chat/services/inbound/inbound_hooks.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QUrl>

#include <functional>
#include <memory>

namespace velm::chat {

class DatabaseService;
class EncryptionService;
class InboundBackend;
class ReconciliationBackend;
class SyncBackend;

// What the assembled messaging service is built over. Every member has a default that
// reaches the real thing; tests replace the edges they need.
struct MessagingStackParts {
    MessageServiceDeps service;
    // The receiving side's long-lived encryption; none: one from service.encryption, else
    // one over this thread's backend client.
    std::shared_ptr<EncryptionService> encryption;
    // None: over this thread's backend client.
    std::shared_ptr<InboundBackend> inboundBackend;
    std::shared_ptr<SyncBackend> syncBackend;
    std::shared_ptr<ReconciliationBackend> reconciliationBackend;
    // The backend's address (media locations are accepted only under its storage); none:
    // this thread's backend client's.
    std::function<QUrl()> backendUrl;
    // Notifications, downloads and the other neighbours of the inbound path.
    InboundHooks hooks;
    // Keeps service.retryQueue alive while the stack lives: a stack held past its provider
    // (an ingest still waiting) must not outlive the queue it was given.
    std::shared_ptr<StatusRetryQueueService> retryQueueOwner;
};

// The signed-in user's messaging service with its receiving side and sync attached: the
// inbound router as its handlers and as the catch-up sync's ingest, the server-row refresh,
// the sent-status refresh, the membership sync, the status reconciliation and, unless
// parts.service names one, a status retry queue of its own. The pointer owns all of them;
// they live exactly as long as the service.
std::shared_ptr<MessageService> buildMessagingStack(DatabaseService& data, MessagingStackParts parts = {});

}  // namespace velm::chat
