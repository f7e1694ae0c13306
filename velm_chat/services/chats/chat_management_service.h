#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSelection;
class ClearFilter;
class DatabaseService;
struct Message;

// The local clearing and deletion of chats and messages, over the data façade: this
// device only, never the backend. Every member throws NoChatSession without an account
// database. Files go only when no other row names them and they lie in the application's
// own media, cache or temporary folders.
class ChatManagementService {
public:
    explicit ChatManagementService(DatabaseService& database) : database_(database) {}
    DatabaseService& database() const { return database_; }

    // Every message of the chat; the chat stays with an empty preview and a clear tombstone.
    QCoro::Task<int> clearChat(QString chatId);
    // The chat and its messages; the tombstone stays.
    QCoro::Task<int> deleteChat(QString chatId);
    QCoro::Task<int> clearChatFiltered(QString chatId, ClearFilter filter);
    QCoro::Task<int> clearChatsFiltered(ChatSelection selection, ClearFilter filter);
    QCoro::Task<int> deleteChatsFiltered(ChatSelection selection);
    QCoro::Task<int> clearMessagesBySender(QString chatId, QString senderId);
    // Answers the number of ids given.
    QCoro::Task<int> deleteMessageIds(QString chatId, QStringList messageIds);

private:
    QCoro::Task<> deleteMessageFiles(Message message);
    void writeEmptyPreview(const QString& chatId);

    DatabaseService& database_;
};

}  // namespace velm::chat
