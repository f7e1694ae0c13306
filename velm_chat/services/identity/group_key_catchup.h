#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {

class EncryptionService;

// A chat row as the catch-up sweep reads it.
struct CatchupChat {
    QString id;
    QString type;
    QString participantIds;  // JSON array text
};

// What the catch-up sweep needs from the rest of the library; installed per thread context
// when the library has started.
struct GroupCatchupHooks {
    // Answers true while the chat library is initialised and holds its configuration.
    std::function<bool()> enabled;
    // The user of the backend client's current session; none when signed out.
    std::function<std::optional<QString>()> signedInUserId;
    // A new encryption service for one sweep.
    std::function<std::unique_ptr<EncryptionService>()> makeService;
    // The unarchived chats of the current account; the current chat session's when empty.
    std::function<std::vector<CatchupChat>()> unarchivedChats;
};

}  // namespace velm::chat
