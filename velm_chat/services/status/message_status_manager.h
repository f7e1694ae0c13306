#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "velm_chat/services/session/account_session_tag.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <unordered_map>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DeliveryAcknowledgmentService;
class MessageStatusStore;
class StatusRetryQueueService;

// Where a status change comes from.
enum class StatusUpdateSource { sending, realTime, reconciliation, sync, autoRead, retry };
// The bare name ("realTime").
QString statusUpdateSourceName(StatusUpdateSource source);
// "StatusUpdateSource." + the name.
QString toString(StatusUpdateSource source);

// One queued change of a message.
struct StatusUpdate {
    QString messageId;
    QString status;
    StatusUpdateSource source = StatusUpdateSource::sync;
    std::optional<core::DateTime> timestamp;
    bool forceUpdate = false;
    // The account and session the change was asked under; it is dropped once they changed.
    AccountSessionTag owner;
};

// The one gate for local status changes of stored messages: forward-only rules, one change
// of a message at a time (others wait 100 ms, newest wins; realtime and reconciliation
// wait 50 ms once), and the acknowledgement to the sender of "delivered" and "read"
// changes this device decided on, parked in the retry queue when it fails.
class MessageStatusManager {
public:
    static constexpr qint64 kLockWaitMs = 50;
    static constexpr qint64 kQueueDelayMs = 100;

    // retryQueue may be none. The store, the acknowledgements and the queue must outlive it.
    MessageStatusManager(MessageStatusStore& store, DeliveryAcknowledgmentService& acknowledgments,
                         StatusRetryQueueService* retryQueue,
                         SignedInUserSource signedInUser = chatLibrarySignedInUser());
    virtual ~MessageStatusManager();

    // True when the local step ran to its end (written, refused by the rules, or the
    // message is not stored); false on an error or when a newer queued change replaced
    // this one. A change from the retry queue answers true only once its acknowledgement
    // (when it needs one) went through as well.
    virtual QCoro::Task<bool> updateMessageStatus(QString messageId, QString status, StatusUpdateSource source,
                                                  bool forceUpdate = false,
                                                  std::optional<core::DateTime> timestamp = std::nullopt);
    // The same for a caller that awaited since it started: the change belongs to the
    // account and session of owner and is dropped (false) when they are no longer current.
    QCoro::Task<bool> updateMessageStatusUnder(AccountSessionTag owner, QString messageId, QString status,
                                               StatusUpdateSource source, bool forceUpdate = false,
                                               std::optional<core::DateTime> timestamp = std::nullopt);
    // The signed-in account and installed session now, and whether a tag still holds.
    AccountSessionTag ownerNow() const { return AccountSessionTag::now(signedInUser_); }
    bool stillOwns(const AccountSessionTag& owner) const { return owner.stillCurrent(signedInUser_); }

    // Marks the other users' "sent"/"delivered" messages of the conversation read in one
    // statement and acknowledges them in one batch; false only when the local part failed.
    QCoro::Task<bool> markConversationAsRead(QString conversationId);

    // Cancels queued changes (their callers get false); a change being applied runs on.
    void dispose();

    static int rank(const QString& status);
    // The transition rules of unforced changes, stored status S to requested N.
    static bool shouldUpdateStatus(const QString& stored, const QString& requested, StatusUpdateSource source);

private:
    struct Queued {
        StatusUpdate update;
        std::shared_ptr<core::Completer<bool>> done;
    };
    struct Applied {
        bool ok = false;
        bool acknowledge = false;
    };

    QCoro::Task<bool> runLocked(StatusUpdate update);
    QCoro::Task<bool> enqueue(StatusUpdate update);
    void fireQueued(const QString& messageId);
    QCoro::Task<> replayQueued(Queued queued);
    QCoro::Task<Applied> processStatusUpdate(StatusUpdate update);
    // True when the acknowledgement went out or none was due.
    QCoro::Task<bool> syncStatusToRemote(StatusUpdate update);
    QCoro::Task<bool> syncStatusToRemoteLogged(StatusUpdate update);
    // False, with a log line, when the change's account or session is gone.
    bool stillOwned(const StatusUpdate& update) const;

    MessageStatusStore& store_;
    DeliveryAcknowledgmentService& acknowledgments_;
    StatusRetryQueueService* retryQueue_;
    SignedInUserSource signedInUser_;
    std::unordered_map<QString, core::TimerHandle> timers_;
    std::unordered_map<QString, Queued> queued_;
    QSet<QString> locked_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
