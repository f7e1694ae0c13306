#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

namespace velm::chat {

class DatabaseService;

// A message's status only moves forward: late or repeated status events never take it back.
class MessageStatusOrder {
public:
    // Writes the status when the order allows it (with the chat preview's status when this is
    // the chat's last message); "delivered" and "read" without a time take now in UTC. The
    // check and the write are one transaction; errors reach the caller.
    void updateMessageStatus(const QString& messageId, const QString& status,
                             std::optional<core::DateTime> timestamp = std::nullopt);
    // Moves the row to its server position (sequence number = server time in ms) and keeps
    // its displayed time. Never throws.
    void updateMessageServerTimestamp(const QString& messageId, const core::DateTime& serverTime);

    // Whether a stored status may be replaced by the requested one.
    static bool statusMayReplace(const QString& stored, const QString& requested);

protected:
    ~MessageStatusOrder() = default;

private:
    DatabaseService& service();
};

}  // namespace velm::chat
