// Repairs of the local chat database from the notes other code left: messages whose local
// save failed while sending, rows background work failed to store, and placeholder rows of
// older versions.
#include "velm_chat/services/messaging/message_service.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/inbound/incoming_result.h"
#include "velm_chat/services/messaging/pending_message_queue.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

namespace velm::chat {

namespace {

// Written before the list was kept per account; each entry is adopted by the account whose
// database holds its conversation.
const QString kLegacyBgFailedInsertsKey = QStringLiteral("bg_failed_inserts");

// The account id follows the old shared name after an underscore, so account "a1" keeps its
// entries under "bg_failed_inserts_a1" and two accounts do not touch each other's list.
QString bgFailedInsertsKey(const QString& account) { return kLegacyBgFailedInsertsKey + QLatin1Char('_') + account; }
// Applies to one row. The drain fetches entries one after another, so a dead connection can cost
// this long for each entry, not once for the whole list.
constexpr qint64 kBgFetchTimeoutMs = 30000;

// One entry of "bg_failed_inserts": conversation id, "|", message id.
struct BgFailedInsert {
    // The stored line exactly as it was read. The drain removes settled entries from the
    // preference by comparing this text, so it must not be rebuilt or normalised.
    QString text;
    QString conversationId;
    QString messageId;
};

// The well-formed entries, the first of each message id; the rest are to be dropped.
QList<BgFailedInsert> parseBgFailedInserts(const QStringList& stored, QStringList& dropped) {
    QList<BgFailedInsert> entries;
    QSet<QString> seen;
    for (const QString& text : stored) {
        // The first bar splits the entry: "c1|m1" gives "c1" and "m1", while "c1|m1|x" gives "c1"
        // and "m1|x". An entry with no bar, or with nothing on one side of it, goes to the dropped
        // list.
        const qsizetype bar = text.indexOf(QLatin1Char('|'));
        const QString conversation = bar < 0 ? QString() : text.left(bar);
        const QString message = bar < 0 ? QString() : text.mid(bar + 1);
        if (conversation.isEmpty() || message.isEmpty() || seen.contains(message)) {
            dropped << text;
            continue;
        }
        seen.insert(message);
        entries.push_back({text, conversation, message});
    }
    return entries;
}

// Shortens ids for log lines only; lookups use the full id. An id of fewer than eight characters
// comes back whole.
QString id8(const QString& id) { return id.left(8); }

// Moves the installation-wide entries whose conversation is a chat of this account's
// database into the account's own list.
void adoptLegacyBgFailedInserts(const QString& account) {
    // Without a session there is no database to tell whose conversation an entry names, so the
    // shared list is left as it is for a later run.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) return;
    auto& prefs = platform::Preferences::instance();
    // The updater hands the value back unchanged, which makes update serve as a plain read here
    // and again in the drain.
    const QStringList legacy = preference_json::textList(
        prefs.update(kLegacyBgFailedInsertsKey, [](const std::optional<QJsonValue>& value) { return value; }));
    QStringList adopted;
    for (const QString& text : legacy) {
        const qsizetype bar = text.indexOf(QLatin1Char('|'));
        // The bar must come after at least one character, or there is no conversation id to look
        // up. Entries that fail either test stay in the shared list, where another account's run
        // can still claim them.
        if (bar > 0 && session->db().getChatById(text.left(bar))) adopted << text;
    }
    if (adopted.isEmpty()) return;
    // The account's list is written before the shared one is shortened. A stop between the two
    // steps leaves the entry in both lists, and the next run skips the copy it finds here and
    // finishes the removal. In the opposite order such a stop would lose the entry.
    prefs.update(bgFailedInsertsKey(account), [&adopted](const std::optional<QJsonValue>& value) {
        QStringList own = preference_json::textList(value);
        for (const QString& text : adopted) {
            if (!own.contains(text)) own << text;
        }
        return std::optional<QJsonValue>(preference_json::listValue(own));
    });
    // The list is read again inside the updater, so the removal works on what is stored now and
    // not on the copy taken at the start.
    prefs.update(kLegacyBgFailedInsertsKey, [&adopted](const std::optional<QJsonValue>& value) {
        QStringList rest;
        for (const QString& text : preference_json::textList(value)) {
            if (!adopted.contains(text)) rest << text;
        }
        if (rest.isEmpty()) return std::optional<QJsonValue>();
        return std::optional<QJsonValue>(preference_json::listValue(rest));
    });
    Logger::info(QStringLiteral("BG_RECOVERY: ") + QString::number(adopted.size()) +
                 QStringLiteral(" older entries adopted by their account"));
}

// Takes what follows the last dot, so "A.b" becomes "b"; a text without a dot is returned whole.
QString resultName(IncomingResult result) { return toString(result).section(QLatin1Char('.'), -1); }

// The server row, or none when it is not there any more.
QCoro::Task<std::optional<QJsonObject>> fetchServerRow(QString messageId) {
    supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("messages"));
    // A limited list is asked for instead of a single object, so a missing row arrives as an empty
    // array and not as an error. The caller depends on that difference: no row drops the entry, an
    // exception keeps it for another drain.
    query.select(QStringLiteral("*")).eq(QStringLiteral("id"), messageId).limit(1);
    query.timeout(kBgFetchTimeoutMs);
    auto reading = core::withTimeout(query.execute(), kBgFetchTimeoutMs);
    const QJsonValue answer = co_await std::move(reading);
    const QJsonArray rows = answer.toArray();
    if (rows.isEmpty() || !rows.first().isObject()) co_return std::nullopt;
    co_return rows.first().toObject();
}

}  // namespace

// Turns each queued entry of this user into a local row with status "failed"; nothing is sent from
// here. Ids that are done gather in handled and leave the queue in one call after the loop. A pass
// that stops early can be repeated, because the next one finds the rows it already wrote and only
// removes their entries.
QCoro::Task<> MessageService::recoverPendingMessages() {
    // The coroutine holds its own copy of the flag, so it can still be read after a wait during
    // which the service went away. Members may be touched after a wait only once this has been
    // tested.
    auto alive = alive_;
    // The queue's entries are recovered into the account the pass began under; after a
    // switch they wait, unhandled, for their own account.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        const QList<QJsonObject> entries = pending_message_queue::read();
        if (entries.isEmpty()) co_return;
        Logger::info(QStringLiteral("RECOVERY: Found ") + QString::number(entries.size()) +
                     QStringLiteral(" messages in pending queue"));
        std::optional<QString> userId;
        // An exception here counts the same as no signed-in user: the stored user id is asked
        // next, and only when that is missing too does the pass give up.
        try {
            userId = currentUserId();
        } catch (...) {
        }
        if (!userId) userId = co_await deps_.storedUserId();
        if (!*alive) co_return;
        if (!userId) {
            Logger::warning(QStringLiteral("RECOVERY: No user ID available — will retry on next launch"));
            co_return;
        }
        QStringList handled;
        for (const QJsonObject& entry : entries) {
            const QJsonValue idValue = entry.value(QStringLiteral("messageId"));
            // The word "null" serves the log alone; an entry whose id is not a string throws below
            // before the id is used for a lookup.
            const QString id = idValue.isString() ? idValue.toString() : QStringLiteral("null");
            // Stands outside the inner try, so a throw here ends the whole pass and not just this
            // entry. The entries handled so far then stay queued until the next pass meets their
            // rows in the database.
            ChatSession::requireStillCurrent(session);
            // Another account's message waits until that account is signed in here.
            const QJsonValue owner = entry.value(QStringLiteral("ownerId"));
            // An entry that carries no owner as a string passes this test and is recovered for the
            // current user.
            if (owner.isString() && owner.toString() != *userId) continue;
            QString failure;
            try {
                if (!idValue.isString()) throw std::runtime_error("entry without a messageId");
                if (id.startsWith(QStringLiteral("temp_"))) {
                    Logger::info(QStringLiteral("RECOVERY: Purging zombie temp message ") + id +
                                 QStringLiteral(" — invalid ID, will never succeed"));
                    handled << id;
                    continue;
                }
                if (databaseService_.getMessageById(id)) {
                    Logger::info(QStringLiteral("RECOVERY: Message ") + id + QStringLiteral(" already in DB — removing from queue"));
                    handled << id;
                    continue;
                }
                const QJsonValue conversation = entry.value(QStringLiteral("conversationId"));
                if (!conversation.isString()) throw std::runtime_error("entry without a conversationId");
                // The new row refers to the local chat by chat.id, so the chat has to exist before
                // the row can be built.
                const Chat chat = co_await databaseService_.getOrCreateChatForConversation(conversation.toString(), *userId);
                // Leaves without the removal after the loop. Rows already inserted are recognised
                // by their ids next time, so no message is stored twice.
                if (!*alive) co_return;
                const QJsonValue type = entry.value(QStringLiteral("type"));
                const QJsonValue content = entry.value(QStringLiteral("content"));
                const QJsonValue mediaPath = entry.value(QStringLiteral("mediaPath"));
                const core::DateTime now = core::DateTime::now();
                // The queued time keeps the message at the moment it was written; if it is missing
                // or cannot be parsed, the current time takes its place. The update time is the
                // present one in both cases.
                const auto createdAt = core::DateTime::tryParse(entry.value(QStringLiteral("timestamp")).toString());
                const qint64 sequence = databaseService_.getNextSequenceNumber();
                auto row = newLocalRow(id, chat.id, *userId, type.isString() ? type.toString() : QStringLiteral("text"),
                                       QStringLiteral("failed"), QStringLiteral("[]"), createdAt.value_or(now), sequence);
                row.updatedAt = now;
                row.content = content.isString() ? content.toString() : QString();
                if (mediaPath.isString()) row.mediaPath = mediaPath.toString();
                row.isForwarded = false;
                row.forwardCount = 0;
                const auto device = co_await thisDeviceId(*userId);
                if (!*alive) co_return;
                if (device) row.originDeviceId = *device;
                // Uses the session taken at the start, not whichever is current after the waits,
                // so the row cannot end up in another account's database.
                ChatSession::dbOf(session).insert(row);
                Logger::info(QStringLiteral("RECOVERY: Recovered message ") + id + QStringLiteral(" as failed — user can retry"));
                handled << id;
            } catch (...) {
                // The id is not added to handled, so the entry remains queued, and the loop goes
                // on with the next one.
                failure = core::currentExceptionText();
            }
            if (!failure.isEmpty()) {
                Logger::error(QStringLiteral("RECOVERY: Failed to recover message ") + id + QStringLiteral(": ") + failure);
            }
        }
        // Entries passed over because they belong to another account are not in handled, so they
        // count among the remaining ones as well.
        const int remaining = pending_message_queue::removeEntries(handled);
        if (remaining > 0) {
            Logger::warning(QStringLiteral("RECOVERY: ") + QString::number(remaining) +
                            QStringLiteral(" messages still in queue — will retry next launch"));
        } else {
            Logger::info(QStringLiteral("RECOVERY: All pending messages recovered successfully"));
        }
    } catch (...) {
        Logger::error(QStringLiteral("RECOVERY: Error during pending message recovery: ") + core::currentExceptionText());
    }
}

// Works through the account's list: a row already stored locally or no longer on the server
// settles its entry, and a row still on the server is fetched and handed to the ingest. The answer
// counts only the entries the ingest settled in this run, not those found locally or gone. The
// list itself is changed once, after the loop.
QCoro::Task<int> MessageService::drainBgFailedInserts() {
    auto alive = alive_;
    const std::optional<QString> user = currentUserId();
    if (!user) {
        Logger::info(QStringLiteral("BG_RECOVERY: no auth user — skipping drain"));
        co_return 0;
    }
    // Each account drains its own list, in its own database.
    const QString key = bgFailedInsertsKey(*user);
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    adoptLegacyBgFailedInserts(*user);
    const QStringList stored = preference_json::textList(
        platform::Preferences::instance().update(key, [](const std::optional<QJsonValue>& value) { return value; }));
    if (stored.isEmpty()) {
        Logger::info(QStringLiteral("BG_RECOVERY: queue empty — nothing to drain"));
        co_return 0;
    }
    Logger::info(QStringLiteral("BG_RECOVERY: draining ") + QString::number(stored.size()) +
                 QStringLiteral(" pending BG-failed inserts"));
    QStringList dropped;
    const QList<BgFailedInsert> entries = parseBgFailedInserts(stored, dropped);
    // A copy of the callable lives in the coroutine, so it stays usable across the waits even if
    // the member is replaced.
    SyncRowIngest ingest = syncRowIngest_;
    int recovered = 0;
    int alreadyLocal = 0;
    int gone = 0;
    int kept = 0;
    for (const BgFailedInsert& entry : entries) {
        const QString shortId = id8(entry.messageId);
        QString failure;
        try {
            // current-session: compared with the user the row was stored for
            if (!ChatSession::stillCurrent(session) || currentUserId() != user) {
                throw std::runtime_error("the account it belongs to is no longer the signed-in one");
            }
            ChatDatabase& db = ChatSession::dbOf(session);
            if (db.getMessageById(entry.messageId)) {
                Logger::info(QStringLiteral("BG_RECOVERY: ") + shortId + QStringLiteral("… already in local DB — clearing entry"));
                ++alreadyLocal;
                dropped << entry.text;
                continue;
            }
            // Tested after the local lookup, so entries whose rows are already stored can be
            // settled even when no ingest is attached.
            if (!ingest) throw std::logic_error("no ingest attached to the message service");
            const std::optional<QJsonObject> row = co_await fetchServerRow(entry.messageId);
            // The preference has not been rewritten yet at this point, so settled entries are
            // still listed; the next drain looks each of them up again.
            if (!*alive) co_return recovered;
            if (!row) {
                Logger::warning(QStringLiteral("BG_RECOVERY: ") + shortId + QStringLiteral("… not on server — dropping entry"));
                ++gone;
                dropped << entry.text;
                continue;
            }
            const IncomingResult result = co_await ingest(*row);
            if (!*alive) co_return recovered;
            // The claim of the ingest is checked against the database, since dropping the entry
            // would remove the only note of the missing row. Other results except failed settle
            // the entry without this lookup.
            if (result == IncomingResult::ingested && !ChatSession::dbOf(session).getMessageById(entry.messageId)) {
                Logger::warning(QStringLiteral("BG_RECOVERY: ") + shortId +
                                QStringLiteral("… reported ingested but NOT in DB — keeping entry for next drain"));
                ++kept;
                continue;
            }
            // Thrown so that a refused row takes the same path as a failed fetch: counted as kept
            // and logged below.
            if (result == IncomingResult::failed) throw std::runtime_error("the ingest answered failed");
            Logger::info(QStringLiteral("BG_RECOVERY: ") + shortId + QStringLiteral("… recovered (result=") +
                         resultName(result) + QLatin1Char(')'));
            ++recovered;
            dropped << entry.text;
        } catch (...) {
            failure = core::currentExceptionText();
        }
        if (!failure.isEmpty()) {
            ++kept;
            Logger::error(QStringLiteral("BG_RECOVERY: ") + shortId + QStringLiteral("… retry failed — keeping entry: ") +
                          failure);
        }
    }
    // Only what this run settled goes: an entry the background path added meanwhile stays.
    platform::Preferences::instance().update(key, [&dropped](const std::optional<QJsonValue>& value) {
        QStringList remaining;
        // The list is read afresh. If the run began with A and B, settled A, and C was added
        // meanwhile, the list becomes B and C; writing back the copy from the start would have
        // lost C.
        for (const QString& text : preference_json::textList(value)) {
            if (!dropped.contains(text)) remaining << text;
        }
        return std::optional<QJsonValue>(preference_json::listValue(remaining));
    });
    Logger::info(QStringLiteral("BG_RECOVERY: done — recovered=") + QString::number(recovered) +
                 QStringLiteral(" alreadyLocal=") + QString::number(alreadyLocal) + QStringLiteral(" gone=") +
                 QString::number(gone) + QStringLiteral(" keptForRetry=") + QString::number(kept));
    co_return recovered;
}

// Zero can mean that there was nothing to remove or that the removal failed; only the log tells
// the two apart. Exceptions do not reach the caller.
QCoro::Task<int> MessageService::purgeContentUnavailable() {
    try {
        ChatDatabase& db = ChatSession::requireDb();
        const qint64 removed = db.purgeContentUnavailableRows();
        if (removed > 0) {
            Logger::info(QStringLiteral("🧹 PURGE: removed ") + QString::number(removed) +
                         QStringLiteral(" legacy \"content unavailable\" placeholder row(s)"));
            // Has a try of its own because the rows are already gone: a failing notification must
            // not turn the count into zero or be logged as a failed purge.
            try {
                db.notifyTablesChanged();
            } catch (...) {
            }
        }
        co_return static_cast<int>(removed);
    } catch (...) {
        Logger::warning(QStringLiteral("PURGE: content-unavailable cleanup failed: ") + core::currentExceptionText());
    }
    co_return 0;
}

}  // namespace velm::chat
