#pragma once

#include "velm_chat/services/sync/sync_hooks.h"

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class MessageStatusManager;
class SyncBackend;

// Moves the user's own "sent" and "delivered" messages forward to the status their server
// rows have reached. The newest 500 are asked in requests of 100 ids, each bounded in time;
// a failed request costs only its own ids.
class SentStatusRefresh {
public:
    static constexpr int kMaxMessages = 500;
    static constexpr int kChunkSize = 100;
    static constexpr qint64 kChunkTimeoutMs = 20000;

    struct Hooks {
        RecipientLookup recipientOf;
        KeyInvalidation invalidateKeys;
    };

    SentStatusRefresh(SyncBackend& backend, MessageStatusManager& statusManager, Hooks hooks = {});
    ~SentStatusRefresh() { *alive_ = false; }

    // The number of status changes applied. Local read failures reach the caller.
    QCoro::Task<int> refresh(QString userId);

private:
    SyncBackend& backend_;
    MessageStatusManager& statusManager_;
    Hooks hooks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
