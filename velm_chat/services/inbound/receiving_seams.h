#pragma once

// The joints between the messaging service and its receiving side: the channel listeners
// hand rows to the inbound handlers, the catch-up sync feeds rows into the same ingest and
// merges rows it already holds, and the update routing refreshes stored rows in place.
// Each side is built and tested on its own against these.

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstddef>

#include <qcoro/qcorotask.h>

namespace velm::chat {

enum class IncomingResult;

// Ids whose work is running; a second start for the same id is refused.
class InFlightIds {
public:
    // One lookup: an id already present leaves the size as it was.
    bool tryAdd(const QString& id) {
        const qsizetype before = ids_.size();
        ids_.insert(id);
        return ids_.size() != before;
    }
    void remove(const QString& id) { ids_.remove(id); }
    bool contains(const QString& id) const { return ids_.contains(id); }
    std::size_t size() const { return static_cast<std::size_t>(ids_.size()); }
    void clear() { ids_.clear(); }

private:
    QSet<QString> ids_;
};

// What the messages channel and the receipts inbox hand on; each call starts its work
// without waiting and catches its own errors.
class InboundHandlers {
public:
    virtual ~InboundHandlers() = default;
    // An INSERT on messages.
    virtual void handleIncomingMessage(QJsonObject row) = 0;
    // An UPDATE on messages, with the new and the old row.
    virtual void routeMessagesTableUpdate(QJsonObject newRow, QJsonObject oldRow) = 0;
    // The payload of a "read" broadcast on the receipts inbox.
    virtual void applyReadReceiptBroadcast(QJsonObject payload) = 0;
    // Incoming messages whose ingest is in progress.
    virtual std::size_t processingMessageCount() const = 0;
    virtual void clearProcessingMessages() = 0;
    // One batch of the reaction rows whose ingest failed; nothing by default.
    virtual QCoro::Task<> processFailedReactionIngestQueue() { co_return; }
    // Forgets the user's own joined-at time of the conversation; nothing by default.
    virtual void invalidateOwnJoinedAtCache(const QString& /*conversationId*/) {}
};

// The ingest of one server row, shared by the realtime path and the catch-up sync.
class RowIngest {
public:
    virtual ~RowIngest() = default;
    // What the ingest came to: ingested means the row was stored.
    virtual QCoro::Task<IncomingResult> ingestRow(QJsonObject row, bool fromSync) = 0;
    virtual bool isProcessing(const QString& messageId) const = 0;
};

// Bringing a stored message up to date from its server row.
class ServerRowRefresh {
public:
    virtual ~ServerRowRefresh() = default;
    // The general merge of a row whose message is stored already.
    virtual QCoro::Task<> mergeExistingMessageFromServer(QJsonObject row) = 0;
    // A received text or gif whose ciphertext changed on the server.
    virtual QCoro::Task<> maybeApplyTextMessageCryptoRefreshFromServer(QJsonObject row) = 0;
    // A received media message the sender re-encrypted in place.
    virtual QCoro::Task<> maybeApplyMediaMessageRewrapFromServer(QJsonObject row) = 0;
};

// The catch-up sync and the status reconciliation, as the service's timers call them.
class MessageSync {
public:
    virtual ~MessageSync() = default;
    // A sync pass (joined to a running one); true when it completed.
    virtual QCoro::Task<bool> requestSync() = 0;
    // A pass, or true at once when the last one ended less than minIntervalMs ago.
    virtual QCoro::Task<bool> requestSync(std::optional<qint64> minIntervalMs) = 0;
    virtual bool isSyncing() const = 0;
    virtual QCoro::Task<> reconcileMessageStatuses() = 0;
};

}  // namespace velm::chat
