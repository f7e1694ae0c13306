#pragma once

#include "velm_chat/database/tables/users_table.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;

// The users rows of the data service: the signed-in user's own row, the upsert of a
// person's names, public profiles loaded from the backend and contact nicknames.
class UserProfiles {
public:
    // Clears every is_current_user mark, then upserts the signed-in user's row with it.
    void initializeCurrentUser(const QString& displayName, const std::optional<QString>& email, const QString& id,
                               const QString& username);
    // Keeps nickname, picture, bio and notes; resets is_current_user and is_blocked.
    void upsertUser(const QString& displayName, const QString& id, bool isContact, const QString& username);
    // Loads the public profile when the local row has placeholder names. Never fails.
    QCoro::Task<> hydrateUserProfileFromServer(QString userId);
    // The same for the peer of every unarchived direct chat, one after another.
    QCoro::Task<> hydrateDirectChatPeerProfiles();
    std::optional<User> getUserById(const QString& id);
    // The same row without a copy, for a look at it: valid until the next users read by id.
    const std::optional<User>& peekUserById(const QString& id);
    std::vector<User> getUsersByIds(const QStringList& ids);
    std::optional<User> getCurrentUser();
    void setContactNickname(const QString& userId, const QString& nickname);

protected:
    ~UserProfiles() = default;

private:
    DatabaseService& service();
};

}  // namespace velm::chat
