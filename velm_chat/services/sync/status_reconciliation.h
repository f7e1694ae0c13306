#pragma once

#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/sync/sync_hooks.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class MessageStatusManager;
class ReconciliationBackend;

// The safety net for missed status events: the user's recent own messages move forward to
// their server status, chats another device of the account already read lose their unread
// count, and received messages whose acknowledgement the server lacks are acknowledged
// again. Each pass reads everything afresh.
class StatusReconciliation {
public:
    static constexpr int kOwnMessageLimit = 50;
    static constexpr int kReceivedMessageLimit = 50;
    static constexpr int kUnreadChatLimit = 30;
    static constexpr qint64 kUnreadSweepIntervalMs = 120000;

    struct Hooks {
        RecipientLookup recipientOf;
        KeyInvalidation invalidateKeys;
        // Re-sends an own message a recipient could not decrypt; started, not awaited.
        std::function<void(QString messageId)> autoResendAfterDecryptFailure;
        // The sweep of the user's own messages reported undecryptable on the server.
        std::function<QCoro::Task<>(QString userId)> reconcileOwnDecryptionFailures;
        // Whether the account has other live devices; without it the unread sweep is left out.
        std::function<QCoro::Task<bool>(QString userId)> hasOtherLinkedDevices;
    };

    // The backend and the status manager must outlive it.
    StatusReconciliation(ReconciliationBackend& backend, MessageStatusManager& statusManager,
                         SignedInUserSource signedInUser = chatLibrarySignedInUser(), Hooks hooks = {});
    ~StatusReconciliation();

    // Never throws.
    QCoro::Task<> reconcileMessageStatuses();
    // The service's dispose: a pass under way reads and writes nothing after its next wait.
    void stop();

    // The rank order of reconciliation: sending 0, sent 1, delivered 2, read 3,
    // decryption_failed 99, anything else 0.
    static int rank(const QString& status);
    // The received messages the local side holds as delivered or read, newest first:
    // (user id, limit). Its plan is checked.
    static const QString& receivedAckCheckSql();
    // True when the local rank is below the server's.
    static bool shouldUpdateLocalStatus(const QString& local, const QString& server);

private:
    QCoro::Task<> reconcileSentMessages(QString userId);
    QCoro::Task<> reconcileReceivedMessageStatuses(QString userId);
    QCoro::Task<> reconcileUnreadFromRemoteReadState(QString userId);

    ReconciliationBackend& backend_;
    MessageStatusManager& statusManager_;
    SignedInUserSource signedInUser_;
    Hooks hooks_;
    std::optional<qint64> lastUnreadConvergenceAtMs_;  // monotonic
    // A pass holds the flag it started under; stop() and the destructor clear it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
