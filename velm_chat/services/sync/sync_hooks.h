#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The narrow calls the sync and the reconciliation make into the rest of the messaging
// service. An empty hook means the step it serves is left out.

// The other member of a direct conversation (none for a group or when unknown).
using RecipientLookup = std::function<QCoro::Task<std::optional<QString>>(QString conversationId, QString userId)>;
// Drops the pairwise keys with a peer after it could not decrypt a message.
using KeyInvalidation = std::function<QCoro::Task<>(QString peerId, QString conversationId)>;
// When the user joined the conversation (none when unknown).
using OwnJoinedAtLookup = std::function<QCoro::Task<std::optional<core::DateTime>>(QString conversationId, QString userId)>;
// Whether the chat was cleared on this device after a message of that time.
using ClearedChatCheck = std::function<bool(QString conversationId, QString createdAt)>;
// Waits for a signed-in user to be restored; none when there is still nobody.
using AuthWait = std::function<QCoro::Task<std::optional<QString>>()>;

// After a peer could not decrypt a message of the conversation: finds the peer and drops
// the pairwise keys with it. Nothing without both hooks, a conversation or a peer.
QCoro::Task<> invalidatePeerKeys(RecipientLookup recipientOf, KeyInvalidation invalidateKeys, QString conversationId,
                                 QString userId);

// Brings one stored message up to date from its server row; true when anything was
// written. Errors reach the caller.
class StoredRowMerge {
public:
    virtual ~StoredRowMerge() = default;
    virtual QCoro::Task<bool> mergeStoredMessage(QJsonObject row, Message stored) = 0;
};

}  // namespace velm::chat
