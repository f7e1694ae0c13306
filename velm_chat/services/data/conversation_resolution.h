#pragma once

#include "velm_chat/database/tables/chats_table.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatDatabase;
class DatabaseService;

// A conversation that would have become a direct chat where the caller asked for none:
// "PlaceholderChatRejected(<conversationId>): <reason>".
class PlaceholderChatRejected : public std::exception {
public:
    PlaceholderChatRejected(QString conversationId, QString reason);
    const QString& conversationId() const { return conversationId_; }
    const QString& reason() const { return reason_; }
    QString toString() const;
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QString conversationId_;
    QString reason_;
    std::string text_;
};

// A conversation that would have joined a peer's direct chat without the server's members
// showing it is a conversation of the pair.
class DirectChatRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The local chat row of a backend conversation: made when missing, with the group flag,
// members and peer the server knows, and healed when it holds a placeholder peer. Direct
// chats are found or made through the server's one conversation per pair.
class ConversationResolution {
public:
    // The local row of the conversation; an unknown one is made from the server's metadata,
    // else from the sender. A second direct conversation of a pair answers the pair's chat
    // (another id): its messages are stored there. With forbidPlaceholderDirect no direct row is ever made: the
    // answer is an existing row, a new group, or PlaceholderChatRejected.
    QCoro::Task<Chat> getOrCreateChatForConversation(QString conversationId, QString myUserId,
                                                     std::optional<QString> senderId = std::nullopt,
                                                     bool forbidPlaceholderDirect = false);
    // True when the local row is already what getOrCreateChatForConversation would answer
    // without waiting or writing (and logged as it logs that): a caller that needs only the
    // chat to exist skips the resolution then. Database errors reach the caller.
    bool isChatResolvedLocally(const QString& conversationId, const QString& myUserId,
                               const std::optional<QString>& senderId);
    std::optional<Chat> getChatById(const QString& chatId);
    std::vector<Chat> getAllChats();
    // The ids and group ids of the same chats, without their rows.
    QStringList getAllChatIds();
    QStringList getGroupChatIds();
    // Only a local group row is proof; any failure answers false.
    bool isConversationProvablyGroup(const QString& conversationId);
    void updateChatParticipant(const QString& chatId, const QString& peerUserId);
    // The local direct chat with the user, else the server's conversation of the pair.
    QCoro::Task<Chat> getOrCreateDirectChat(QString otherUserId);
    std::optional<Chat> getExistingDirectChatWithUser(const QString& otherUserId);
    // The same as getOrCreateDirectChat: a chat id is always the server's.
    QCoro::Task<Chat> createDirectChatLocally(QString otherUserId);
    void ensureNoteToSelfChat(const QString& myUserId);

    // The peer of a two-member conversation, or "unknown".
    static QString resolveDirectPeerUserId(const QStringList& members, const QString& me,
                                           const std::optional<QString>& senderId);

protected:
    ~ConversationResolution() = default;

private:
    DatabaseService& service();
    QCoro::Task<QString> getOrCreateSupabaseConversation(QString otherUserId);
    // Writes a new row through the upsert and reads it back.
    static Chat createAndReadBack(ChatDatabase& db, const ChatsCompanion& row);
    // The peer's direct chat for the conversation: its own new row, or the pair's chat it
    // joins (claimDirectPeer).
    QCoro::Task<Chat> createDirectRow(QString conversationId, QString peer, QString me, std::optional<QString> senderId);
    // Before the conversation becomes the peer's direct chat: when the peer has another one,
    // the conversation the server names for the pair is kept and the other merges into it.
    // Answers the id of the chat the conversation's messages belong to: its own, or the
    // pair's for a second conversation of the pair, which joins it only when the server's
    // members of it are the user and the peer and the sender is one of them (else
    // DirectChatRefused: a third party cannot write into the pair's chat).
    QCoro::Task<QString> claimDirectPeer(QString conversationId, QString peer, QString me,
                                         std::optional<QString> senderId);
    // A direct row with a real peer that differs from the sender: the server's members decide.
    QCoro::Task<std::optional<Chat>> verifyRecordedPeer(Chat chat, QString me);
};

// Rows as resolution writes them.
ChatsCompanion groupChatRow(const QString& id, const QString& name, const std::optional<QString>& avatarUrl,
                            const QStringList& memberIds);
ChatsCompanion directChatRow(const QString& id, const QString& peer);

}  // namespace velm::chat
