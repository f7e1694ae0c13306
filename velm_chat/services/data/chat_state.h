#pragma once

#include "core/date_time.h"

#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
class SessionMaintenance;
template <typename T>
class LiveQuery;

// The per-chat state of the chat list, notifications and the badge: mutes with an expiry,
// read marks, the unread total and unread mentions; the repair of chats made with a
// placeholder peer; the wipe after an account deletion.
class ChatState {
public:
    // A mute without `until` has no end; unmuting clears the expiry.
    void setChatMuted(const QString& chatId, bool muted, const std::optional<core::DateTime>& until = std::nullopt);
    // A passed expiry no longer counts; a chat without a row counts a live remembered mute.
    bool isChatMutedNow(const QString& chatId);
    // Then starts a badge sync without waiting for it.
    void markChatAsRead(const QString& chatId);
    // The sum of the unread counts of the unarchived chats, live.
    std::shared_ptr<LiveQuery<qint64>> getTotalUnreadCountStream();
    // Whether an unread message of someone else mentions me or "all".
    bool chatHasUnreadMention(const QString& chatId, const QString& myUserId);
    // Gives placeholder direct chats the peer or group form the server knows; a chat that
    // fails is logged and the next one follows.
    QCoro::Task<> repairChatsWithPlaceholderDirectPeer(QString myUserId);
    // Removes placeholder direct chats that hold no visible message; answers how many.
    int pruneEmptyPlaceholderDirectChats();
    // Empties messages, chats, users and settings; every other table keeps its rows.
    void resetDatabase();

protected:
    ~ChatState() = default;

private:
    friend class SessionMaintenance;
    DatabaseService& service();
    // Once per account: system-message previews must not name a sender. Never throws.
    void repairSystemMessageSenderIds(const QString& ownerId);
};

// A date-time as it is, an ISO-8601 text parsed, anything else none.
std::optional<core::DateTime> parseTs(const QJsonValue& value);

}  // namespace velm::chat
