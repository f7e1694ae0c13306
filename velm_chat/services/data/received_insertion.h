#pragma once

#include "core/date_time.h"
#include "velm_chat/database/message_presence.h"

#include <memory>

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
struct ChatMessage;

// One received message for the batch write path.
struct ReceivedMessage {
    std::shared_ptr<const ChatMessage> message;
    core::DateTime serverTime;
    std::optional<QString> status{};
};

// Stores a received message with the chat's preview and unread count.
class ReceivedInsertion {
public:
    // The row, the preview and the unread change in one transaction: a failure of any
    // leaves none of them. The preview moves only to a message not older (by sequence
    // number) than the chat's last one. Without a status the row is "delivered". Throws.
    QCoro::Task<> insertMessage(ChatMessage message, core::DateTime serverTime,
                                std::optional<QString> status = std::nullopt);
    // The same, with an id already stored skipped quietly; after a first insertion the
    // reactions that waited for the message are applied. Other failures are thrown.
    QCoro::Task<> insertMessageIfNotExists(ChatMessage message, core::DateTime serverTime,
                                           std::optional<QString> statusOverride = std::nullopt);
    // The batch write path of ingest: every message not yet stored (by id, also within the
    // batch), the chat previews and the unread changes go in one transaction; then the
    // reactions that waited for the new rows are applied. Per message, whether this call
    // stored it. A failure stores none of them and is thrown.
    QCoro::Task<std::vector<bool>> insertReceivedMessages(std::vector<ReceivedMessage> messages);
    // Whether a message of this id is stored; reads none of its columns. Throws without a
    // session.
    bool isMessageStored(const QString& id);
    // Whether a message id is stored or was deleted for this device (stored wins), in one
    // read. Throws without a session.
    using KnownMessage = MessagePresence;
    KnownMessage knownMessage(const QString& id);

protected:
    ~ReceivedInsertion() = default;

private:
    DatabaseService& service();
    QCoro::Task<QString> receivedPreview(ChatMessage message, std::optional<QString> ownUserId);
};

}  // namespace velm::chat
