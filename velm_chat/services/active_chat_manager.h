#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat {

// Which chat the user is looking at: the stack of open chats of this thread context (a
// chat opened from another chat stacks on it); the top is the open chat.
class ActiveChatManager {
public:
    static ActiveChatManager& instance();

    // The chat on top, or none when no chat is open.
    std::optional<QString> currentChatId() const;
    // Makes the chat the top, moving it from wherever it stood.
    void pushActive(const QString& chatId);
    // Removes the chat wherever it stands.
    void popActive(const QString& chatId);

private:
    QStringList stack_;  // bottom first
};

}  // namespace velm::chat
