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

// Thrown when the chat database is reached with no account installed in this context.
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
class ChatSession {
public:
    ChatSession(AccountId account, QString file, std::shared_ptr<ChatDatabase> db, SessionOwner owner);
    ~ChatSession();

    const AccountId& account() const { return account_; }
    const QString& file() const { return file_; }
    ChatDatabase& db() const { return *db_; }
    SessionOwner owner() const { return owner_; }

    // The installed session, or none when a host session of another account is live or the
    // build failed. Never throws.
    static QCoro::Task<std::shared_ptr<ChatSession>> install(AccountId account, SessionOwner owner,
                                                             std::optional<QString> isolateLabel = std::nullopt);
    // Waits for an install of this context that is under way, then releases the session.
    static QCoro::Task<> uninstall();
    static std::shared_ptr<ChatSession> current();
    // The current session's database; throws NoChatSession without one.
    static ChatDatabase& requireDb();
    static SessionRevision& revision();

private:
    static void release(std::shared_ptr<ChatSession> session);

    AccountId account_;
    QString file_;
    std::shared_ptr<ChatDatabase> db_;
    SessionOwner owner_;
};

}  // namespace velm::chat
