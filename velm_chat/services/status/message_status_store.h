#pragma once

#include "core/date_time.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;

// Where the status gate reads and writes one message's status.
class MessageStatusStore {
public:
    struct Outcome {
        bool found = false;
        QString stored;  // the status before the change
        bool applied = false;
    };
    // Given the stored row; its status is the one the change would replace.
    using Accept = std::function<bool(const Message& stored)>;

    virtual ~MessageStatusStore() = default;
    // In one transaction: reads the message; when accept(stored row) agrees, writes the
    // status, its time ("delivered_at"/"read_at") and the chat preview's status.
    virtual QCoro::Task<Outcome> apply(QString messageId, QString status, std::optional<core::DateTime> time,
                                       Accept accept) = 0;
    virtual std::optional<Message> getMessageById(const QString& messageId) = 0;
};

// The chat database of the installed session (NoChatSession without one); reads through
// the data façade.
class ChatDatabaseStatusStore final : public MessageStatusStore {
public:
    explicit ChatDatabaseStatusStore(DatabaseService& data) : data_(data) {}
    QCoro::Task<Outcome> apply(QString messageId, QString status, std::optional<core::DateTime> time,
                               Accept accept) override;
    std::optional<Message> getMessageById(const QString& messageId) override;

private:
    DatabaseService& data_;
};

}  // namespace velm::chat
