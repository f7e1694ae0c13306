#pragma once

#include <QString>

namespace velm::chat {

class SessionMaintenance;

// The chat data service; it holds no database and works on the current session's.
class DatabaseService {
public:
    static DatabaseService& instance();

private:
    friend class SessionMaintenance;
    // Once per account: system-message previews must not name a sender. Never throws.
    void repairSystemMessageSenderIds(const QString& ownerId);
};

}  // namespace velm::chat
