#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatDatabase;
class ChatSelection;
class ChatSession;
class ClearFilter;
class DatabaseService;
struct Message;

// The local clearing and deletion of chats and messages, over the data façade: this
// device only, never the backend. Every member throws NoChatSession without an account
// database, and a task whose session ends meanwhile stops with it before its next write.
// Files go only when no other row names them and they lie in the application's own media,
// cache or temporary folders.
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

    // Runs on the sweep's thread once the unfinished uploads are listed, before the files go:
    // from there on nothing else of that thread runs until the sweep is done.
    void setSweepStartedForTests(std::function<void()> hook) { sweepStarted_ = std::move(hook); }

private:
    // presentTemps: the unfinished uploads' file names listed before a sweep of many rows;
    // without it each row's are looked for on disk. goingWith: the ids of the rows deleted
    // together with this one, which do not keep a file they share.
    QCoro::Task<> deleteMessageFiles(std::shared_ptr<ChatSession> session, Message message,
                                     std::optional<QSet<QString>> presentTemps, QSet<QString> goingWith);
    // Each row's files, skipping rows that have none (no media path, no leftover upload).
    QCoro::Task<> deleteFilesOfRows(std::shared_ptr<ChatSession> session, std::vector<Message> messages);
    void writeEmptyPreview(ChatDatabase& db, const QString& chatId);
    // The façade, once the task's session is known to be still installed.
    DatabaseService& data(const ChatSession& session) const;

    DatabaseService& database_;
    std::function<void()> sweepStarted_;
};

}  // namespace velm::chat
