#pragma once

namespace velm::chat {

class DatabaseService;

// The local clearing and deletion of chats and messages, over the data façade. Building
// one has no side effects; its operations come with the messaging services.
class ChatManagementService {
public:
    explicit ChatManagementService(DatabaseService& database) : database_(database) {}
    DatabaseService& database() const { return database_; }

private:
    DatabaseService& database_;
};

}  // namespace velm::chat
