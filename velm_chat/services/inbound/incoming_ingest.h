#pragma once

#include "velm_chat/services/inbound/incoming_result.h"
#include "velm_chat/services/inbound/receiving_seams.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AppliedReactions;
class ChatSession;
class IngestHelpers;
class ReactionIngest;
class ReceivedWriteBatcher;
class RowDecryption;
struct ChatMessage;
struct InboundServices;

// Turns one server row of "messages" into at most one stored message, exactly once, and
// announces it: notification, "delivered" (and "read" in the open chat), the sender's
// avatar and the media download. Reaction rows go to ReactionIngest.
class IncomingIngest {
public:
    IncomingIngest(InboundServices& services, IngestHelpers& helpers, ReactionIngest& reactions,
                   ReceivedWriteBatcher& writer, RowDecryption& decryption);
    ~IncomingIngest() { *alive_ = false; }
    IncomingIngest(const IncomingIngest&) = delete;
    IncomingIngest& operator=(const IncomingIngest&) = delete;

    // With fromSync an error is thrown to the caller after the clean-up; otherwise it is
    // logged and answered failed. A row whose "id" is not a text always throws.
    QCoro::Task<IncomingResult> handleIncomingMessage(QJsonObject row, bool fromSync = false,
                                                      bool skipFailedReactionIngestQueue = false);

    // What keeps the owner of this ingest alive while an ingest runs: the owner is freed
    // only after its last ingest ended.
    // Once disposed answers true, an ingest still running stores nothing.
    using OwnerHold = std::function<std::shared_ptr<const void>()>;
    void setOwner(OwnerHold hold, std::function<bool()> disposed) {
        ownerHold_ = std::move(hold);
        ownerDisposed_ = std::move(disposed);
    }

    // Ids whose ingest is in progress.
    InFlightIds& processing() { return processing_; }
    const InFlightIds& processing() const { return processing_; }

private:
    QCoro::Task<IncomingResult> ingest(QJsonObject row, QString id, bool fromSync, bool skipFailedReactionIngestQueue);
    QCoro::Task<std::optional<QString>> decryptPart(std::optional<QJsonObject> encrypted, QString userId,
                                                    std::optional<QString> peer, QString conversationId,
                                                    std::optional<qint64> epoch, QString failureLog);
    // storedDelivered: this ingest's batch wrote the row, "delivered" for another's message.
    QCoro::Task<> announce(std::shared_ptr<const ChatMessage> message, QString userId, QString wireType,
                           bool startDownload, std::optional<qint64> epoch, bool storedDelivered);
    QCoro::Task<> notify(std::shared_ptr<const ChatMessage> message, QString userId);
    // A message whose download starts now always carries its media location.
    QCoro::Task<> startDownload(std::shared_ptr<const ChatMessage> message, std::optional<qint64> epoch);
    // Fetches the whole row of a media message that arrived without its location. Never throws.
    QCoro::Task<> enrichMediaMessage(QString messageId);
    std::optional<QString> acceptedLocation(const std::optional<QString>& location, const QString& id,
                                            const char* what) const;
    void skip(const QString& id) { processing_.remove(id); }
    // The ingest started for userId under session may still write: neither the account
    // nor its session changed, and the ingest was not disposed. Logs the drop otherwise.
    bool stillOwned(const QString& userId, const std::shared_ptr<ChatSession>& session, const QString& id) const;

    InboundServices& services_;
    IngestHelpers& helpers_;
    ReactionIngest& reactions_;
    ReceivedWriteBatcher& writer_;
    RowDecryption& decryption_;
    InFlightIds processing_;
    OwnerHold ownerHold_;
    std::function<bool()> ownerDisposed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
