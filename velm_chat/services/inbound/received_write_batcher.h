#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "velm_chat/services/data/received_insertion.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
struct ChatMessage;

// Stores received messages through the batch write path: the messages handed in during
// one turn of the event loop (at most 500) go into one transaction, so a burst of rows
// (a catch-up, a busy group) costs one commit and one change notice instead of one each.
// A batch that fails is written again one message at a time, so one bad row costs only
// itself.
class ReceivedWriteBatcher {
public:
    static constexpr size_t kMaxBatch = 500;

    explicit ReceivedWriteBatcher(DatabaseService& data);
    ~ReceivedWriteBatcher();
    ReceivedWriteBatcher(const ReceivedWriteBatcher&) = delete;
    ReceivedWriteBatcher& operator=(const ReceivedWriteBatcher&) = delete;

    // True when this call stored the message, false when it was stored already. Throws what
    // the write threw.
    QCoro::Task<bool> store(std::shared_ptr<const ChatMessage> message, core::DateTime serverTime,
                            std::optional<QString> status);

private:
    struct Pending {
        ReceivedMessage message;
        std::shared_ptr<core::Completer<bool>> done;
    };
    void flushSoon();
    void flushNow();
    static QCoro::Task<> write(DatabaseService& data, std::vector<Pending> batch);

    DatabaseService& data_;
    std::vector<Pending> pending_;
    core::TimerHandle timer_;
};

}  // namespace velm::chat
