/*
 * Reads and writes users rows through the session's database, and replaces placeholder names with
 * those the server holds. Plain reads and the nickname write pass straight through, while the two
 * upserts build a row first. Hydration runs as local check, server query, session check, upsert
 * and then the hydrated signal; the peer sweep repeats it for one user at a time. No state is kept
 * between calls, so the session is compared again after a wait.
 */
#include "velm_chat/services/data/user_profiles.h"

#include "core/async.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/column_fit.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/user_profile_events.h"
#include "velm_chat/utils/logger.h"

#include <QJsonObject>

namespace velm::chat {

namespace {

// The names stored for a user the server has not described yet.
const QStringList& placeholderUsernames() {
    static const QStringList names{QStringLiteral("unknown")};
    return names;
}

const QStringList& placeholderDisplayNames() {
    static const QStringList names{QStringLiteral("Unknown Contact"), QStringLiteral("Unknown User")};
    return names;
}

// The match is exact and case-sensitive: "unknown" and an empty text count as missing, while
// "Unknown" would pass as a real username.
bool isRealUsername(const QString& username) {
    return !username.isEmpty() && !placeholderUsernames().contains(username);
}

bool isRealDisplayName(const QString& name) { return !name.isEmpty() && !placeholderDisplayNames().contains(name); }

// Null, absent and blank values all come back empty, so the caller's fallback applies; any other
// type throws, which ends the hydration as a logged failure.
QString trimmedText(const QJsonValue& value) {
    if (value.isNull() || value.isUndefined()) return {};
    if (!value.isString()) throw std::runtime_error("a profile name that is not text");
    return value.toString().trimmed();
}

}  // namespace

// The cast holds only because this object is the base part of a DatabaseService; a UserProfiles
// standing alone must never reach it.
DatabaseService& UserProfiles::service() { return static_cast<DatabaseService&>(*this); }

void UserProfiles::initializeCurrentUser(const QString& displayName, const std::optional<QString>& email,
                                         const QString& id, const QString& username) {
    ChatDatabase& db = ChatSession::requireDb();
    // Only the flagged row is updated: the statement runs at every signed-in start, and
    // without the condition it walked and rewrote every user row (10 ms over 10,000).
    db.execute(QStringLiteral("UPDATE users SET is_current_user = false WHERE is_current_user = 1"));
    const core::DateTime now = core::DateTime::now();
    auto row = UsersCompanion::insert(id, fitToColumn(User::schema(), "username", username),
                                      fitToColumn(User::schema(), "display_name", displayName), QStringLiteral("system"));
    // Stays unset when no email was given, unlike in upsertUser, which writes an explicit null.
    if (email) row.email = *email;
    row.isCurrentUser = true;
    row.isOnline = false;
    row.readReceiptsEnabled = true;
    row.typingIndicatorsEnabled = true;
    row.createdAt = now;
    row.updatedAt = now;
    row.isContact = false;
    row.isBlocked = false;
    row.isArchived = false;
    db.upsertUser(row);
}

void UserProfiles::upsertUser(const QString& displayName, const QString& id, bool isContact, const QString& username) {
    ChatDatabase& db = ChatSession::requireDb();
    const core::DateTime now = core::DateTime::now();
    auto row = UsersCompanion::insert(id, fitToColumn(User::schema(), "username", username),
                                      fitToColumn(User::schema(), "display_name", displayName), QStringLiteral("system"));
    row.phoneNumber = Value<QString>::null();
    row.email = Value<QString>::null();
    row.isCurrentUser = false;
    row.createdAt = now;
    row.updatedAt = now;
    row.isContact = isContact;
    row.isBlocked = false;
    db.upsertUser(row);
}

QCoro::Task<> UserProfiles::hydrateUserProfileFromServer(QString userId) {
    QString failure;
    try {
        {
            // Both names must be real to skip the request: a row with a proper username but
            // "Unknown User" as display name is still fetched.
            const auto local = ChatSession::requireDb().getUserById(userId);
            if (local && isRealUsername(local->username) && isRealDisplayName(local->displayName)) co_return;
        }
        const std::shared_ptr<ChatSession> session = ChatSession::current();
        auto query = direct_backend::client()
                         .from(QStringLiteral("profiles"))
                         .select(QStringLiteral("id, username, display_name"))
                         .eq(QStringLiteral("id"), userId)
                         .maybeSingle();
        auto pending = direct_backend::execute(std::move(query));
        const QJsonValue answer = co_await std::move(pending);
        // The profile is stored for the account that asked, never for one signed in since.
        if (!ChatSession::stillCurrent(session)) co_return;
        // Nothing is stored for a user without a server row, so the placeholder stays and a later
        // call asks again.
        if (!answer.isObject()) {
            Logger::info(QStringLiteral("[PROFILE_HYDRATE] no server row for ") + userId);
            co_return;
        }
        const QJsonObject profile = answer.toObject();
        QString username = trimmedText(profile.value(QStringLiteral("username")));
        // With both names blank, an id starting "3f9a1c2b-77" gives the username "user_3f9a1c2b"
        // and the same display name. Neither is a placeholder, so the stored row passes the local
        // check next time and is not fetched again.
        if (username.isEmpty()) username = QStringLiteral("user_") + userId.left(8);
        QString displayName = trimmedText(profile.value(QStringLiteral("display_name")));
        if (displayName.isEmpty()) displayName = username;
        service().upsertUser(displayName, userId, true, username);
        Logger::info(QStringLiteral("[PROFILE_HYDRATE] ") + userId + QStringLiteral(" -> ") + displayName +
                     QStringLiteral(" (@") + username + QStringLiteral(")"));
        // Sent after the upsert, so that a receiver reading the row finds the new names. Only
        // receivers connected to this thread's instance hear it.
        Q_EMIT UserProfileEvents::instance().hydrated(userId);
        co_return;
    } catch (...) {
        // The failure becomes a warning instead of leaving the task, which lets the peer sweep go
        // on to the next user.
        failure = core::currentExceptionText();
    }
    Logger::warning(QStringLiteral("[PROFILE_HYDRATE] ") + userId + QStringLiteral(" failed: ") + failure);
}

QCoro::Task<> UserProfiles::hydrateDirectChatPeerProfiles() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    // Only the peers without stored names, in one read: an account of thousands of chats has
    // named nearly all of them, and a read of each peer's row would hold the main thread.
    const QStringList peers =
        ChatSession::requireDb().getUnnamedDirectChatPeerIds(placeholderUsernames(), placeholderDisplayNames());
    for (const QString& peer : peers) {
        auto pending = service().hydrateUserProfileFromServer(peer);
        co_await std::move(pending);
        // The list was read for the account signed in at the start, so the rest of it is dropped
        // once another session is current.
        if (!ChatSession::stillCurrent(session)) co_return;
    }
}

std::optional<User> UserProfiles::getUserById(const QString& id) { return ChatSession::requireDb().getUserById(id); }

const std::optional<User>& UserProfiles::peekUserById(const QString& id) {
    return ChatSession::requireDb().peekUserById(id);
}

std::vector<User> UserProfiles::getUsersByIds(const QStringList& ids) {
    // Answers before requireDb, so an empty list needs no open session.
    if (ids.isEmpty()) return {};
    return ChatSession::requireDb().getUsersByIds(ids);
}

std::optional<User> UserProfiles::getCurrentUser() { return ChatSession::requireDb().getCurrentUser(); }

void UserProfiles::setContactNickname(const QString& userId, const QString& nickname) {
    ChatSession::requireDb().setContactNickname(userId, nickname);
}

}  // namespace velm::chat
