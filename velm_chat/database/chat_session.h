#pragma once

#include "velm_chat/database/account_id.h"

#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatDatabase;

// Who installed a session: the user interface (host) or a background context (isolate).
enum class SessionOwner { host, isolate };
QString sessionOwnerName(SessionOwner owner);  // "host", "isolate"
QString toString(SessionOwner owner);          // "SessionOwner.host", ...

// Thrown when the chat database is reached with no account installed in this context, or
// through the handle of a session that has ended.
class NoChatSession : public std::exception {
public:
    const char* what() const noexcept override;
    static const NoChatSession& instance();
};

// The session counter of one thread context: it changes whenever the binding changes, and
// tells its listeners synchronously.
class SessionRevision : public QObject {
    Q_OBJECT
public:
    int value() const { return value_; }
    void increment();

Q_SIGNALS:
    void changed(int value);

private:
    int value_ = 0;
};

// Binds one account's chat database to the calling thread context. Each context has its own
// slot; installs and uninstalls of one context run one after the other.
//
// A task that does an account's work holds its session (a shared_ptr) from its start and
// reaches the database only through it. Once the session is released (sign-out, another
// account installed) it has ended: db() throws NoChatSession, so a task that outlives its
// account fails instead of writing into the next one.
class ChatSession {
public:
    ChatSession(AccountId account, QString file, std::shared_ptr<ChatDatabase> db, SessionOwner owner);
    ~ChatSession();

    const AccountId& account() const { return account_; }
    const QString& file() const { return file_; }
    // The account's database; throws NoChatSession once the session has ended (logged once).
    ChatDatabase& db() const;
    SessionOwner owner() const { return owner_; }
    // Released from its context: every read and write through it is refused.
    bool ended() const { return ended_; }
    // Still the session installed in the calling context (and so not ended).
    bool isCurrent() const;
    // Throws NoChatSession unless the session is still the installed one.
    void requireCurrent() const;

    // The installed session, or none when a host session of another account is live or the
    // build failed. Never throws.
    static QCoro::Task<std::shared_ptr<ChatSession>> install(AccountId account, SessionOwner owner,
                                                             std::optional<QString> isolateLabel = std::nullopt);
    // Waits for an install of this context that is under way, then releases the session.
    static QCoro::Task<> uninstall();
    static std::shared_ptr<ChatSession> current();
    // The installed session; throws NoChatSession without one. A task takes it at its start.
    static std::shared_ptr<ChatSession> require();
    // Throws NoChatSession unless the session a task started under (none included) is still
    // the installed one: the task's next step would otherwise act for another account.
    static void requireStillCurrent(const std::shared_ptr<ChatSession>& startedUnder);
    static bool stillCurrent(const std::shared_ptr<ChatSession>& startedUnder);
    // The current session's database; throws NoChatSession without one.
    static ChatDatabase& requireDb();
    // The database of the session a task started under; throws NoChatSession when it started
    // under none or that session is no longer the installed one.
    static ChatDatabase& dbOf(const std::shared_ptr<ChatSession>& startedUnder);
    static SessionRevision& revision();

private:
    static void release(std::shared_ptr<ChatSession> session);

    AccountId account_;
    QString file_;
    std::shared_ptr<ChatDatabase> db_;
    SessionOwner owner_;
    bool ended_ = false;
    mutable bool refusalLogged_ = false;
};

}  // namespace velm::chat
