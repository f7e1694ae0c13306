#pragma once

#include "velm_chat/services/inbound/incoming_result.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AppliedReactions;
class IngestHelpers;
class ReactionPreviews;
class RowDecryption;
struct InboundServices;

// A reaction row as ingest has read it.
struct IncomingReaction {
    QJsonObject row;
    QString id;
    QString senderId;
    QString userId;
    QString conversationId;
    QString content;
    bool encrypted = false;
    std::optional<QString> ciphertext;
    std::optional<QJsonObject> metadata;
    std::optional<qint64> epoch;
    std::optional<QString> peer;
};

// Reaction rows applied to the message they react to, once each: decrypted, refused when
// the target lies outside the chat their conversation resolves to, queued when the target
// is not stored yet, and retried later when they cannot be decrypted.
class ReactionIngest {
public:
    static constexpr int kRetryBatch = 24;
    using RowIngestCall = std::function<QCoro::Task<IncomingResult>(QJsonObject row)>;

    ReactionIngest(InboundServices& services, IngestHelpers& helpers, AppliedReactions& applied,
                   ReactionPreviews& previews, RowDecryption& decryption);

    // Always ends as skipped; throws only what the row's shape or its chat's resolution makes
    // ingest throw, but a conversation refused to its sender is only refused.
    QCoro::Task<IncomingResult> ingest(IncomingReaction reaction, bool skipFailedReactionIngestQueue);

    // One batch of the reaction rows whose ingest failed, fetched again and ingested with
    // ingestRow; the rest stays queued.
    QCoro::Task<> processFailedReactionIngestQueue(RowIngestCall ingestRow);

private:
    QCoro::Task<> notify(IncomingReaction reaction, QString chatId, QString emoji, QString parentId);

    InboundServices& services_;
    IngestHelpers& helpers_;
    AppliedReactions& applied_;
    ReactionPreviews& previews_;
    RowDecryption& decryption_;
};

}  // namespace velm::chat
