#pragma once

#include "velm_chat/database/tables/messages_table.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
class ReceivedInsertion;

// Group system notices: the local copy of a notice this device sends, and the chat-list
// texts of notices that arrive. A notice names its actor under "by"; only the row's sender
// can be that actor, so a notice claiming another is shown as a plain system message.
class GroupNotices {
public:
    // The row ("sending") and the chat preview in one transaction; a notice from another
    // sender counts as unread. The answer is built from the written values.
    Message sendSystemMessage(const QString& chatId, const std::optional<QString>& content, const QString& previewText,
                              const QString& messageId, const QString& senderId,
                              const std::optional<QString>& systemMessageType);

    // The chat-list line of a received notice of that kind; "System message" for a kind it
    // does not know. Never fails.
    QCoro::Task<QString> noticePreview(QString chatId, QString kind, QString content, QString senderId,
                                       std::optional<QString> ownUserId);
    // A notice that could not be read at first and reads now: its kind is stored and, while
    // it is its chat's last message, the chat's line is built again from it. Whether the
    // line was written. Throws NoChatSession without a session.
    QCoro::Task<bool> refreshNoticePreviewIfLast(QString messageId);

protected:
    ~GroupNotices() = default;

private:
    friend class ReceivedInsertion;
    DatabaseService& service();

    // Left, joined and removed notices. Never fail: a bad notice gives the kind's fallback.
    QCoro::Task<QString> formatMembershipChangePreview(QString chatId, QString content, QString senderId,
                                                       std::optional<QString> ownUserId);
    QCoro::Task<QString> formatMemberAddedPreview(QString chatId, QString content, QString senderId,
                                                  std::optional<QString> ownUserId);
    QCoro::Task<QString> formatGroupNameChangedPreview(QString content, QString senderId,
                                                       std::optional<QString> ownUserId);
};

}  // namespace velm::chat
