#pragma once

#include <QString>

namespace velm::chat {

// The signed-in user as the chat library sees it. Equal by id alone.
struct ChatUser {
    QString id;
    QString displayName;

    bool operator==(const ChatUser& other) const { return id == other.id; }
    // "ChatUser(id: …, displayName: …)"
    QString toString() const;
};

}  // namespace velm::chat
