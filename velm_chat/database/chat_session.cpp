/*
 * Holds at most one current account session per thread context and gives out its database. install
 * and uninstall are coroutines that take turns on the slot's mutex, while plain reads of the
 * current session don't wait for it. Work that suspends keeps the session it started under and
 * checks it again through stillCurrent, requireStillCurrent or dbOf before it goes on. Ending a
 * session marks the object itself, so an old pointer throws NoChatSession instead of reaching a
 * closed database. Listeners learn of changes through the revision.
 */
#include "velm_chat/database/chat_session.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
// The per-context slot: the current session, the lock that serialises installs and
// uninstalls, and the revision counter.
struct SessionSlot {
    std::shared_ptr<ChatSession> current;
    core::AsyncMutex mutex;
    SessionRevision revision;
};

SessionSlot& slot() { return core::ThreadContext::local<SessionSlot>(); }
}  // namespace

QString sessionOwnerName(SessionOwner owner) {
    return owner == SessionOwner::host ? QStringLiteral("host") : QStringLiteral("isolate");
}

QString toString(SessionOwner owner) { return QStringLiteral("SessionOwner.") + sessionOwnerName(owner); }

const char* NoChatSession::what() const noexcept {
    return "NoChatSession: the chat database was accessed with no account installed";
}

const NoChatSession& NoChatSession::instance() {
    static const NoChatSession e;
    return e;
}

void SessionRevision::increment() {
    // Raised before the signal, so a listener that asks for the value sees the new one.
    ++value_;
    Q_EMIT changed(value_);
}

ChatSession::ChatSession(AccountId account, QString file, std::shared_ptr<ChatDatabase> db, SessionOwner owner)
    : account_(std::move(account)), file_(std::move(file)), db_(std::move(db)), owner_(owner) {}

ChatSession::~ChatSession() = default;

ChatDatabase& ChatSession::db() const {
    if (ended_) {
        // The warning is logged once per session, but each call throws, so a loop over an ended
        // session doesn't flood the log.
        if (!refusalLogged_) {
            refusalLogged_ = true;
            Logger::warning(QStringLiteral("[DB_SESSION] refused: the session of ") + account_.owner() +
                            QStringLiteral(" has ended; nothing written"));
        }
        throw NoChatSession::instance();
    }
    return *db_;
}

// Compares identity, not account: after signing out and in again with the same account, the old
// object is still not current.
bool ChatSession::isCurrent() const { return !ended_ && slot().current.get() == this; }

bool ChatSession::stillCurrent(const std::shared_ptr<ChatSession>& startedUnder) {
    // Work that began with no session stays valid only while there is none; an account installed
    // meanwhile makes it stale.
    return startedUnder ? startedUnder->isCurrent() : !slot().current;
}

void ChatSession::requireStillCurrent(const std::shared_ptr<ChatSession>& startedUnder) {
    if (startedUnder) {
        startedUnder->requireCurrent();
    } else if (slot().current) {
        throw NoChatSession::instance();
    }
}

void ChatSession::requireCurrent() const {
    if (isCurrent()) return;
    db();  // logs and throws when ended
    // Reached by a session that hasn't ended but isn't the one in this context's slot.
    throw NoChatSession::instance();
}

std::shared_ptr<ChatSession> ChatSession::current() { return slot().current; }

std::shared_ptr<ChatSession> ChatSession::require() {
    std::shared_ptr<ChatSession> session = slot().current;
    if (!session) throw NoChatSession::instance();
    return session;
}

// The reference doesn't keep the session alive. Code that suspends should hold the shared pointer
// and ask dbOf again afterwards.
ChatDatabase& ChatSession::requireDb() {
    auto& s = slot();
    if (!s.current) throw NoChatSession::instance();
    return *s.current->db_;
}

ChatDatabase& ChatSession::dbOf(const std::shared_ptr<ChatSession>& startedUnder) {
    if (!startedUnder) throw NoChatSession::instance();
    startedUnder->requireCurrent();
    return *startedUnder->db_;
}

SessionRevision& ChatSession::revision() { return slot().revision; }

// Taken by value because callers pass the slot's own pointer: the copy keeps the session alive
// after the reset below, until its database is closed.
void ChatSession::release(std::shared_ptr<ChatSession> session) {
    auto& s = slot();
    // A session that is no longer the current one is ignored, so a late release can't end its
    // successor.
    if (!session || s.current != session) return;
    s.current.reset();
    session->ended_ = true;
    // The sender names of this context are the ended account's labels.
    GroupSenderCache::clear();
    // Announced after the slot is empty and the session marked as ended, so listeners find no
    // session, and before the file is closed.
    s.revision.increment();
    try {
        session->db_->close();
    } catch (...) {
        // A failed close is logged and goes no further; the session has ended anyway, and an
        // install that replaces it can continue.
        Logger::warning(QStringLiteral("[DB_SESSION] close failed: ") + core::currentExceptionText());
    }
}

// A refusal or a failed opening gives a null pointer, so callers must check the result.
QCoro::Task<std::shared_ptr<ChatSession>> ChatSession::install(AccountId account, SessionOwner owner,
                                                               std::optional<QString> isolateLabel) {
    SessionSlot& s = slot();
    // Held until the coroutine finishes, across each co_return, so no other install or uninstall
    // sees a half-made change.
    auto guard = co_await s.mutex.lock();
    const QString label = isolateLabel.value_or(QStringLiteral("main"));
    const QString requested = account.owner();

    if (s.current) {
        if (s.current->account_ == account) {
            // The owner is only ever raised to host: an isolate that installs the same account
            // later doesn't take that standing away.
            if (owner == SessionOwner::host) s.current->owner_ = SessionOwner::host;
            // A copy: the task's promise moves from what it is given.
            std::shared_ptr<ChatSession> same = s.current;
            co_return same;
        }
        // A host session for another account is not displaced by an install; it has to be
        // uninstalled first.
        if (s.current->owner_ == SessionOwner::host) {
            Logger::warning(QStringLiteral("[DB_SESSION] refusing install for ") + requested +
                            QStringLiteral(" — the foreground session for ") + s.current->account_.owner() +
                            QStringLiteral(" is live in this isolate"));
            co_return std::shared_ptr<ChatSession>();
        }
    }
    // The owner id becomes part of a file name: refuse it before anything is released.
    if (!isCanonicalUuid(requested)) {
        Logger::error(QStringLiteral("[DB_SESSION] install failed for ") + requested + QStringLiteral(": ") +
                      QString::fromUtf8(InvalidAccountId(requested).what()));
        co_return std::shared_ptr<ChatSession>();
    }

    try {
        // The sessions replaced here are isolate ones. The old one is released before the new
        // database opens, so if the opening throws, the slot stays empty. A successful rebind
        // moves the revision twice, once for the release and once for the install.
        if (s.current) {
            Logger::warning(QStringLiteral("[DB_SESSION] rebinding isolate session ") + s.current->account_.owner() +
                            QStringLiteral(" → ") + requested + QStringLiteral(" (label=") + label +
                            QStringLiteral(")"));
            release(s.current);
        }
        auto db = std::make_shared<ChatDatabase>(account);
        const QString file = platform::AppFolders::instance().applicationSupport() + QLatin1Char('/') +
                             chatDatabaseFileName(account);
        auto session = std::make_shared<ChatSession>(account, file, db, owner);
        // Set before the revision moves, so listeners already find the new session.
        s.current = session;
        Logger::warning(QStringLiteral("[DB_SESSION] install ") + file.split(QLatin1Char('/')).last() +
                        QStringLiteral(" owner=") + requested + QStringLiteral(" by=") + sessionOwnerName(owner) +
                        QStringLiteral(" isolate=") + label);
        s.revision.increment();
        co_return session;
    } catch (...) {
        Logger::error(QStringLiteral("[DB_SESSION] install failed for ") + requested + QStringLiteral(": ") +
                      core::currentExceptionText() + QStringLiteral("\n"));
        co_return std::shared_ptr<ChatSession>();
    }
}

QCoro::Task<> ChatSession::uninstall() {
    SessionSlot& s = slot();
    // Waiting here means a sign-out cannot be overtaken by an install that began before it.
    auto guard = co_await s.mutex.lock();
    // With nothing installed this does nothing, and the revision stays the same.
    if (!s.current) co_return;
    Logger::warning(QStringLiteral("[DB_SESSION] uninstall owner=") + s.current->account_.owner());
    release(s.current);
}

}  // namespace velm::chat
