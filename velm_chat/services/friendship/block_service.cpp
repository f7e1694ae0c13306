/*
 * Reads and writes the signed-in user's blocks on the server and keeps a copy of them per thread,
 * so that the cached checks can answer without a request. A load through ensureCacheLoaded fills
 * the copy, successful block and unblock calls patch it, and resetCacheForSignOut empties it. The
 * account may change during a co_await, so the user is noted before a request and compared again
 * before the copy is touched. Changes to the copy also move the version notifier.
 */
#include "velm_chat/services/friendship/block_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/completer.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/friendship/version_notifier.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <optional>

namespace velm::chat {

namespace {

// An empty id counts as signed out. The id is returned by value, so one taken before a co_await
// still names the earlier user when compared afterwards.
std::optional<QString> signedInUser(supabase::SupabaseClient& client) {
    const auto& session = client.auth().currentSession();
    if (!session || session->user.id.isEmpty()) return std::nullopt;
    return session->user.id;
}

// A missing flag counts as set; a row that covers neither is no block.
std::optional<BlockScope> scopeOf(const QJsonObject& row) {
    // With blocks_messages false and blocks_calls absent, the flags read false and true, which
    // gives callsOnly.
    const bool messages = row.value(QLatin1String("blocks_messages")).toBool(true);
    const bool calls = row.value(QLatin1String("blocks_calls")).toBool(true);
    if (messages && calls) return BlockScope::all;
    if (messages) return BlockScope::messagesOnly;
    if (calls) return BlockScope::callsOnly;
    return std::nullopt;
}

QString scopeName(BlockScope scope) {
    switch (scope) {
    case BlockScope::all:
        return QStringLiteral("all");
    case BlockScope::messagesOnly:
        return QStringLiteral("messagesOnly");
    case BlockScope::callsOnly:
        return QStringLiteral("callsOnly");
    }
    return QStringLiteral("all");
}

// The cache of this thread context.
struct BlockCache {
    // None before the first load.
    std::optional<QHash<QString, BlockScope>> entries;
    // The user the entries were read for; cachedScope gives no answer for anyone else.
    std::optional<QString> owner;
    // Set while a load runs, so later callers wait for it instead of sending a second query.
    std::shared_ptr<core::Completer<void>> inFlight;
    // Moves on at every reset, so a load started before it knows it is unwanted.
    quint64 epoch = 0;
};

// Service instances on one thread share this cache, so a service made for a single call still
// updates what the others see. A coroutine must resume on its starting thread to meet the same
// cache.
BlockCache& cache() {
    thread_local BlockCache c;
    return c;
}

VersionNotifier& versionNotifier() {
    thread_local VersionNotifier v;
    return v;
}

// The cached scope while the cache is the signed-in user's: another account's blocks
// answer nothing.
std::optional<BlockScope> cachedScope(const QString& userId) {
    const auto& entries = cache().entries;
    if (!entries) return std::nullopt;
    // An unset owner is refused before the comparison, so it cannot match a missing user.
    if (!cache().owner || SupabaseAuthProvider::signedInUserId() != cache().owner) return std::nullopt;
    const auto it = entries->constFind(userId);
    if (it == entries->cend()) return std::nullopt;
    return *it;
}

}  // namespace

BlockService::BlockService(supabase::SupabaseClient* client) : client_(client) {}

supabase::SupabaseClient& BlockService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

// Nothing is caught here: a query that throws reaches the caller, which is how ensureCacheLoaded
// tells a failure from an empty list.
QCoro::Task<QList<BlockedUser>> BlockService::getBlockedUsers() {
    const std::optional<QString> me = signedInUser(client());
    if (!me) co_return {};
    auto query = client()
                     .from(QStringLiteral("blocked_users"))
                     .select(QStringLiteral("blocked_id, blocks_messages, blocks_calls"))
                     .eq(QStringLiteral("blocker_id"), *me)
                     .isNull(QStringLiteral("unblocked_at"))
                     .order(QStringLiteral("created_at"))
                     .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue rows = co_await std::move(pending);
    QList<BlockedUser> out;
    for (const QJsonValue& row : rows.toArray()) {
        const QString id = row.toObject().value(QLatin1String("blocked_id")).toString();
        const std::optional<BlockScope> scope = scopeOf(row.toObject());
        // A row without an id, or with both flags false, is dropped.
        if (!id.isEmpty() && scope) out << BlockedUser{id, *scope};
    }
    co_return out;
}

// The parameters are taken by value because the coroutine may still need them after the caller's
// arguments are gone.
QCoro::Task<bool> BlockService::blockUser(QString userId, BlockScope scope) {
    const std::optional<QString> me = signedInUser(client());
    if (!me) {
        Logger::error(QStringLiteral("BLOCK: Cannot block - not authenticated"));
        co_return false;
    }
    if (*me == userId) {
        Logger::error(QStringLiteral("BLOCK: Cannot block yourself"));
        co_return false;
    }
    try {
        // Each flag is the negation of the opposite narrow scope: messagesOnly sends true and
        // false, callsOnly false and true, all sends true twice.
        const QJsonObject args{{"p_target", userId},
                               {"p_blocks_messages", scope != BlockScope::callsOnly},
                               {"p_blocks_calls", scope != BlockScope::messagesOnly}};
        supabase::RpcOptions options;
        options.timeoutMs = supabase::QtHttpTransport::kDefaultTimeoutMs;
        auto pending = client().rpc(QStringLiteral("set_block"), args, options);
        co_await std::move(pending);
        // The cache is this account's only while it is still the signed-in one.
        if (signedInUser(client()) == me) markBlockedLocally(userId, scope);
        Logger::info(QStringLiteral("BLOCK: Successfully blocked user ") + userId + QStringLiteral(" (") +
                     scopeName(scope) + QStringLiteral(")"));
        // True means the server call went through, even if the account changed meanwhile and the
        // cache was left alone.
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: Failed to block user: ") + core::currentExceptionText());
    }
    co_return false;
}

QCoro::Task<bool> BlockService::unblockUser(QString userId) {
    const std::optional<QString> me = signedInUser(client());
    if (!me) {
        Logger::error(QStringLiteral("BLOCK: Cannot unblock - not authenticated"));
        co_return false;
    }
    try {
        // UTC text with milliseconds; a clock at 0 would give 1970-01-01T00:00:00.000Z.
        const QString now = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
        // The rows written come back, so an update that ended no block is told apart.
        auto query = client()
                         .from(QStringLiteral("blocked_users"))
                         .update(QJsonObject{{"unblocked_at", now}})
                         .eq(QStringLiteral("blocker_id"), *me)
                         .eq(QStringLiteral("blocked_id"), userId)
                         .isNull(QStringLiteral("unblocked_at"))
                         .select(QStringLiteral("id"))
                         .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        const bool ended = !rows.toArray().isEmpty();
        const bool mine = signedInUser(client()) == me;  // current-session: compared with the user it began for
        // Ending no row is a failure only while this user's cache still shows the block. Otherwise
        // it counts as already done, so a repeated unblock returns true again.
        if (!ended && mine && cachedScope(userId)) {
            // The cache says blocked but the server ended nothing: the block stays as shown.
            Logger::error(QStringLiteral("BLOCK: Failed to unblock user: no active block of ") + userId +
                          QStringLiteral(" was ended"));
            co_return false;
        }
        if (mine) markUnblockedLocally(userId);
        Logger::info(QStringLiteral("BLOCK: Successfully unblocked user ") + userId);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: Failed to unblock user: ") + core::currentExceptionText());
    }
    co_return false;
}

// Loads the cache on demand, then answers from it. If a first load fails there are no entries, and
// the result is nullopt just as for someone who isn't blocked.
QCoro::Task<std::optional<BlockScope>> BlockService::blockScope(QString userId) {
    const std::optional<QString> me = signedInUser(client());
    if (!me) co_return std::nullopt;
    if (!(cache().entries && cache().owner == *me)) {
        auto loading = ensureCacheLoaded();
        co_await std::move(loading);
    }
    if (signedInUser(client()) != me) co_return std::nullopt;  // current-session: compared with the asking user
    const std::optional<BlockScope> scope = cachedScope(userId);  // current-session: the user was just compared
    co_return scope;
}

// Any scope counts here, so a callsOnly block gives true although isMessagesBlocked gives false
// for it.
QCoro::Task<bool> BlockService::isUserBlocked(QString userId) {
    auto reading = blockScope(userId);
    const std::optional<BlockScope> scope = co_await std::move(reading);
    co_return scope.has_value();
}

QCoro::Task<bool> BlockService::isMessagesBlocked(QString userId) {
    auto reading = blockScope(userId);
    const std::optional<BlockScope> scope = co_await std::move(reading);
    co_return scope && *scope != BlockScope::callsOnly;
}

QString BlockService::scopeText(BlockScope scope) { return QStringLiteral("BlockScope.") + scopeName(scope); }

// Callers are not told of a failed load: it is logged, and the earlier entries stay.
QCoro::Task<> BlockService::ensureCacheLoaded(bool forceRefresh) {
    const std::optional<QString> me = signedInUser(client());
    if (!me) co_return;
    BlockCache& c = cache();
    if (!forceRefresh && c.entries && c.owner == *me) co_return;
    // The local shared_ptr keeps the completer alive if a reset clears inFlight during the wait. A
    // forced refresh also joins a running load.
    if (std::shared_ptr<core::Completer<void>> running = c.inFlight) {
        co_await running->wait();
        co_return;
    }
    auto mine = std::make_shared<core::Completer<void>>();
    // Must be set before the first co_await, or a caller arriving during the load would start
    // another.
    c.inFlight = mine;
    // If the epoch is 4 here and a sign-out makes it 5, the rows are dropped even when the same
    // user has signed in again, which comparing users alone would miss.
    const quint64 epoch = c.epoch;
    // Stays unset on failure, whereas an empty list is a valid answer that replaces the old
    // entries.
    std::optional<QList<BlockedUser>> rows;
    try {
        auto loading = getBlockedUsers();
        rows = co_await std::move(loading);
    } catch (...) {
        Logger::warning(QStringLiteral("BLOCK: ensureCacheLoaded failed (keeping prior cache): ") +
                        core::currentExceptionText());
    }
    // A reset or another user signed in meanwhile: the answer is not this cache's.
    // current-session: the rows are kept only for the user they were read for
    if (rows && cache().epoch == epoch && signedInUser(client()) == me) {
        QHash<QString, BlockScope> entries;
        // If an id appears twice, the later row wins.
        for (const BlockedUser& row : *rows) entries.insert(row.userId, row.scope);
        cache().entries = std::move(entries);
        cache().owner = *me;
        versionNotifier().increment();
    }
    // After a reset a newer load may have stored its own completer, and clearing that one would
    // let a further load start beside it.
    if (cache().inFlight == mine) cache().inFlight.reset();
    // Reached after a failed or discarded load too; otherwise the callers waiting on it would
    // never resume.
    mine->complete();
}

// Never starts a load, so false can also mean that nothing has been loaded yet.
bool BlockService::isUserBlockedCached(const QString& userId) { return cachedScope(userId).has_value(); }

bool BlockService::isMessagesBlockedCached(const QString& userId) {
    const std::optional<BlockScope> scope = cachedScope(userId);
    return scope && *scope != BlockScope::callsOnly;
}

bool BlockService::isCallsBlockedCached(const QString& userId) {
    const std::optional<BlockScope> scope = cachedScope(userId);
    return scope && *scope != BlockScope::messagesOnly;
}

VersionNotifier& BlockService::blockCacheVersion() { return versionNotifier(); }

void BlockService::markBlockedLocally(const QString& userId, BlockScope scope) {
    auto& entries = cache().entries;
    // An unloaded cache stays unloaded: a lone entry would make it pass for the complete list, and
    // the real load could be skipped.
    if (!entries) return;
    entries->insert(userId, scope);
    versionNotifier().increment();
}

void BlockService::markUnblockedLocally(const QString& userId) {
    auto& entries = cache().entries;
    // The version moves only if an entry was really removed.
    if (entries && entries->remove(userId) > 0) versionNotifier().increment();
}

void BlockService::resetCacheForSignOut() {
    BlockCache& c = cache();
    c.entries.reset();
    c.owner.reset();
    c.inFlight.reset();
    // Makes a load that is still running discard its rows; it still completes its own completer,
    // so its waiters resume.
    ++c.epoch;
    versionNotifier().increment();
}

}  // namespace velm::chat
