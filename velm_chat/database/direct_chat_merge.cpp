/*
 * Folds several direct chats with the same peer into one and moves what refers to the dropped chat
 * over to the kept one. The one-time pass picks a keeper per peer, merges the others into it, then
 * creates a unique index that both prevents new duplicates and marks the pass as done. Registered
 * listeners hear of each move only after the commit, so that state held outside these tables can
 * follow.
 */
#include "velm_chat/database/direct_chat_merge.h"

#include "core/async.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

#include <mutex>
#include <vector>

namespace velm::chat {

namespace {

// The direct rows that name a real peer.
const QString kDirectWithPeer = QStringLiteral(
    "type = 'direct' AND participant_id IS NOT NULL AND TRIM(participant_id) <> '' AND participant_id <> 'unknown'");

// The kept row takes the other's marks: pinned or muted if either was, listed if either
// was, the unread of both, the later last message and opening, the earlier creation.
const QString kMergeRowSql = QStringLiteral(
    "UPDATE chats SET "
    "last_message_id = CASE WHEN n.newer THEN f.last_message_id ELSE chats.last_message_id END, "
    "last_message_text = CASE WHEN n.newer THEN f.last_message_text ELSE chats.last_message_text END, "
    "last_message_at = CASE WHEN n.newer THEN f.last_message_at ELSE chats.last_message_at END, "
    "last_message_sender_id = CASE WHEN n.newer THEN f.last_message_sender_id ELSE chats.last_message_sender_id END, "
    "last_message_status = CASE WHEN n.newer THEN f.last_message_status ELSE chats.last_message_status END, "
    "unread_count = chats.unread_count + f.unread_count, "
    "is_pinned = (chats.is_pinned <> 0 OR f.is_pinned <> 0), "
    "is_archived = (chats.is_archived <> 0 AND f.is_archived <> 0), "
    "mute_expires_at = CASE WHEN chats.is_muted = 0 AND f.is_muted <> 0 THEN f.mute_expires_at "
    "ELSE chats.mute_expires_at END, "
    "is_muted = (chats.is_muted <> 0 OR f.is_muted <> 0), "
    "last_opened_at = CASE WHEN JULIANDAY(f.last_opened_at) > COALESCE(JULIANDAY(chats.last_opened_at), 0) "
    "THEN f.last_opened_at ELSE chats.last_opened_at END, "
    "created_at = CASE WHEN JULIANDAY(f.created_at) < JULIANDAY(chats.created_at) THEN f.created_at "
    "ELSE chats.created_at END, "
    "name = COALESCE(chats.name, f.name), avatar_url = COALESCE(chats.avatar_url, f.avatar_url) "
    "FROM (SELECT * FROM chats WHERE id = ?1) AS f, "
    "(SELECT COALESCE(JULIANDAY(a.last_message_at) > COALESCE(JULIANDAY(b.last_message_at), 0), 0) AS newer "
    "FROM chats a, chats b WHERE a.id = ?1 AND b.id = ?2) AS n "
    "WHERE chats.id = ?2");

// Built on first use, like the list below, so a registration made during static initialisation
// finds both ready.
std::mutex& movesMutex() {
    static std::mutex m;
    return m;
}

std::vector<ConversationMove>& moves() {
    static std::vector<ConversationMove> list;
    return list;
}

bool hasRow(sqlite::Connection& connection, const QString& sql, const sqlite::SqlParams& params) {
    return !connection.select(sql, params).empty();
}

}  // namespace

// Listeners run on a copy of the list, outside the lock, so one may call addConversationMove
// without deadlocking. An exception from one is logged and the next still runs.
void tellConversationMoved(const AccountId& account, const QString& from, const QString& into) {
    std::vector<ConversationMove> copy;
    {
        std::lock_guard lock(movesMutex());
        copy = moves();
    }
    for (const ConversationMove& move : copy) {
        try {
            move(account, from, into);
        } catch (...) {
            Logger::warning(QStringLiteral("[CHAT_MERGE] state of ") + from + QStringLiteral(" not moved to ") + into +
                            QStringLiteral(": ") + core::currentExceptionText());
        }
    }
}

// Blank and "unknown" name nobody in particular; grouping by them would merge chats of unrelated
// people.
bool isDirectPeer(const QString& peer) { return !peer.trimmed().isEmpty() && peer != QLatin1String("unknown"); }

QStringList otherDirectChatsOf(sqlite::Connection& connection, const QString& peer, const QString& keep) {
    QStringList ids;
    if (!isDirectPeer(peer)) return ids;
    for (const sqlite::SqlRow& row :
         connection.select(QStringLiteral("SELECT id FROM chats WHERE ") + kDirectWithPeer +
                               QStringLiteral(" AND participant_id = ? AND id <> ? ORDER BY rowid"),
                           {peer, keep}))
        ids << row.at(0).toText();
    return ids;
}

// Runs several statements without a transaction of its own, so the caller should hold one, as
// mergeDuplicateDirectChats does. Telling the listeners is also left to the caller, once the
// change is committed.
void mergeChatInto(sqlite::Connection& connection, const QString& from, const QString& into) {
    if (from == into) return;
    const bool kept = hasRow(connection, QStringLiteral("SELECT 1 FROM chats WHERE id = ?"), {into});
    if (kept) {
        // Parameter ?1 is the dropped chat and ?2 the kept one. Unread counts of 2 and 3 give 5.
        // The last-message columns move together and only when the dropped chat's time is strictly
        // later: a tie or a missing time there keeps the kept chat's, while a missing time on the
        // kept side lets the other win. Right-hand sides see the values from before the update, so
        // mute_expires_at can still test the old is_muted.
        connection.execute(kMergeRowSql, {from, into});
    } else {
        // With no row to merge into, the old row is simply renamed and keeps all its columns.
        connection.execute(QStringLiteral("UPDATE chats SET id = ? WHERE id = ?"), {into, from});
    }
    const qint64 moved =
        connection.execute(QStringLiteral("UPDATE messages SET conversation_id = ? WHERE conversation_id = ?"), {into, from});
    connection.execute(QStringLiteral("UPDATE deleted_message_tombstones SET conversation_id = ? WHERE conversation_id = ?"),
                       {into, from});
    // The kept chat's own auto-delete rule stands; the other's is taken only when it has none.
    connection.execute(QStringLiteral("DELETE FROM message_retention WHERE chat_id = ? AND EXISTS "
                                      "(SELECT 1 FROM message_retention WHERE chat_id = ?)"),
                       {from, into});
    // Must follow the delete above: a rule still under the old id now means the kept chat had
    // none, so it ends up with one chat's rules, not both.
    connection.execute(QStringLiteral("UPDATE message_retention SET chat_id = ? WHERE chat_id = ?"), {into, from});
    // The quotes are part of the search, so only whole ids match: moving 12 into 40 turns
    // ["12","123"] into ["40","123"].
    connection.execute(QStringLiteral("UPDATE message_retention SET chat_scope_json = REPLACE(chat_scope_json, ?, ?) "
                                      "WHERE INSTR(chat_scope_json, ?) > 0"),
                       {QLatin1Char('"') + from + QLatin1Char('"'), QLatin1Char('"') + into + QLatin1Char('"'),
                        QLatin1Char('"') + from + QLatin1Char('"')});
    // After a rename there is no second row to remove.
    if (kept) connection.execute(QStringLiteral("DELETE FROM chats WHERE id = ?"), {from});
    Logger::info(QStringLiteral("[CHAT_MERGE] direct chat ") + from + QStringLiteral(" merged into ") + into +
                 QStringLiteral(" (") + QString::number(moved) + QStringLiteral(" messages moved)"));
}

// The index exists only once a pass has committed, so finding it skips the work on later calls.
void mergeDuplicateDirectChats(sqlite::Connection& connection, const AccountId& account) {
    if (hasRow(connection, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"),
               {QString::fromLatin1(kDirectPeerIndex)}))
        return;
    std::vector<std::pair<QString, QString>> merged;
    sqlite::TransactionGuard transaction(connection);
    // Each peer's rows, the kept one first: the pair's newest message, then the larger id.
    const auto rows = connection.select(
        QStringLiteral("SELECT c.participant_id, c.id FROM chats c WHERE ") + kDirectWithPeer +
        QStringLiteral(" AND c.participant_id IN (SELECT participant_id FROM chats WHERE ") + kDirectWithPeer +
        QStringLiteral(" GROUP BY participant_id HAVING COUNT(*) > 1) ORDER BY c.participant_id, "
                       "(SELECT MAX(JULIANDAY(m.created_at)) FROM messages m WHERE m.conversation_id = c.id) DESC "
                       "NULLS LAST, c.id DESC"));
    QString peer;
    QString keep;
    // The first row of each peer is its keeper. Rows (p1, c9), (p1, c4), (p2, c7), (p2, c5) merge
    // c4 into c9 and c5 into c7. The empty starting peer matches no row, since the query leaves
    // out blank ids.
    for (const sqlite::SqlRow& row : rows) {
        const QString rowPeer = row.at(0).toText();
        const QString id = row.at(1).toText();
        if (rowPeer != peer) {
            peer = rowPeer;
            keep = id;
            continue;
        }
        mergeChatInto(connection, id, keep);
        merged.emplace_back(id, keep);
    }
    // Comes after the merges because a unique index cannot be built while duplicates remain. It
    // covers only direct chats with a real peer, so other rows may share a participant_id.
    connection.execute(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ") + QLatin1String(kDirectPeerIndex) +
                       QStringLiteral(" ON chats(participant_id) WHERE ") + kDirectWithPeer);
    transaction.commit();
    // Waits for the commit, so no listener moves its state for a merge that was not kept.
    for (const auto& [from, into] : merged) tellConversationMoved(account, from, into);
}

// A listener hears only of moves told after it was added, and one added twice is called twice.
void addConversationMove(ConversationMove move) {
    std::lock_guard lock(movesMutex());
    moves().push_back(std::move(move));
}

}  // namespace velm::chat
