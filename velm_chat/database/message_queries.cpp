/*
 * Stores, reads, counts and searches messages, and keeps the chat previews in step with status
 * changes. Pages, the count of newer rows and the search share one newest-first key of sequence
 * number, instant and rowid, so a change to that order has to reach each of them. Presence answers
 * are kept in memory and used while the connection's read stamp holds. The work runs on the
 * database's own connection, except for the search, which builds its SQL here and scans on a
 * worker's reader.
 */
#include "velm_chat/database/message_queries.h"

#include "velm_chat/database/message_window_query.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/received_row.h"
#include "velm_chat/database/recent_received_texts.h"
#include "velm_chat/database/worker_reader.h"
#include "velm_chat/utils/search_case_fold.h"

#include "core/worker.h"

#include <algorithm>

#include <sqlite3.h>

namespace velm::chat {

namespace {
// Newest first; the time breaks ties as an instant, whatever text form it is stored in, and
// the rowid ties of both. idx_messages_conversation_instant serves this order as it stands.
const QString kMessageOrder = QStringLiteral(" ORDER BY sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC");
// Built from kMessageOrder when the program starts, so it has to stay below it in this file. It
// has no limit of its own: pageSql adds one, and the unlimited live query runs it as it stands.
const QString kPageSql =
    QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0") + kMessageOrder;

void appendTexts(sqlite::SqlParams& params, const QStringList& texts) {
    for (const auto& t : texts) params.push_back(t);
}

// Runs the statement that sqlFor(slots) makes ("?1" to "?<slots>" in it) over the ids, at
// most 512 at a time, and hands each row to take. A list is padded with NULLs (which match
// nothing) to a power of two, so a few statements serve every list length.
template <typename SqlFor, typename Take>
void readByIds(sqlite::Connection& connection, const QByteArray& name, const QStringList& ids, SqlFor sqlFor, Take take) {
    // 600 ids make two reads, one of 512 ids and one of 88 in 128 slots. The slots are 1, 2, 4 and
    // so on to 512, so one name stands for at most ten statements. An empty list reads nothing.
    constexpr qsizetype kMostIdsPerRead = 512;
    for (qsizetype first = 0; first < ids.size(); first += kMostIdsPerRead) {
        const qsizetype count = std::min(kMostIdsPerRead, ids.size() - first);
        qsizetype slots = 1;
        while (slots < count) slots *= 2;
        // The slot count is part of the name because the SQL text depends on it; two different
        // texts must not share a name.
        auto st = connection.prepared(name + QByteArray::number(slots), [&sqlFor, slots] {
            // The marks are numbered, so the SQL may hold the list twice while each id is bound
            // once.
            QString marks;
            for (qsizetype i = 1; i <= slots; ++i) marks += (i == 1 ? QStringLiteral("?") : QStringLiteral(", ?")) + QString::number(i);
            return sqlFor(marks);
        });
        for (qsizetype i = 0; i < count; ++i) st->bindText(int(i) + 1, ids[first + i]);
        while (st->step()) take(*st);
    }
}
}  // namespace

MessageQueries::MessageQueries() : recentTexts_(std::make_unique<RecentReceivedTexts>()) {}

// Defined here because the header only declares RecentReceivedTexts, and the unique_ptr needs the
// complete type to delete it.
MessageQueries::~MessageQueries() = default;

// Holds only while this object is the base part of a ChatDatabase, so it must not be called from
// this class's own constructor or destructor, when the ChatDatabase part does not exist.
ChatDatabase& MessageQueries::db() { return static_cast<ChatDatabase&>(*this); }

QStringList MessageQueries::recentReceivedTextIds(const QString& userId, const QString& dayBefore,
                                                  const sqlite::SqlValue& since) {
    return recentTexts_->read(db(), userId, dayBefore, since);
}

qint64 MessageQueries::recentReceivedTextsWholeReads() const { return recentTexts_->wholeReads(); }

QString MessageQueries::sendMessage(const MessagesCompanion& message) {
    db().insert(message);
    // A message without an id gives an empty string here.
    return message.id.value().value_or(QString());
}

void MessageQueries::insertMessagesWithPreviews(const std::vector<MessagesCompanion>& messages,
                                                const std::vector<ChatPreviewUpdate>& previews) {
    db().transaction([&] {
        for (const auto& m : messages) db().insert(m);
        for (const auto& p : previews) {
            db().updateChatLastMessage(p.chatId, p.messageId, p.text, p.senderId, p.time, p.status);
        }
    });
}

// Runs each row through one shared statement and falls back to the typed insert for a row that
// cannot be bound or that breaks a constraint. The answers are in the order of the rows. An
// exception leaves through the transaction, so the caller then gets no answers at all.
std::vector<bool> MessageQueries::insertReceivedRows(const std::vector<ReceivedRow>& rows) {
    std::vector<bool> stored(rows.size(), false);
    if (rows.empty()) return stored;
    db().transaction([&] {
        // A refused row goes the typed way, which refuses it in its own words; one stored
        // already is left as the statement leaves it.
        auto typed = [&](const ReceivedRow& row) {
            // Asked after earlier rows of the list have been written, so an id that comes twice is
            // found stored the second time and answers false instead of failing.
            if (messagePresence(row.id) == MessagePresence::stored) return false;
            db().insert(row.toCompanion());
            return true;
        };
        auto st = db().connection().prepared(received_row::statementKey(), [] { return received_row::insertSql(); });
        for (size_t i = 0; i < rows.size(); ++i) {
            const ReceivedRow& row = rows[i];
            if (!received_row::bind(*st, row)) {
                stored[i] = typed(row);
                continue;
            }
            try {
                while (st->step()) {
                }
            } catch (const sqlite::SqliteError& e) {
                // A broken constraint leaves the transaction open: the typed insert
                // meets it again and reports it with its own statement.
                st->reset();
                // The low byte is SQLite's primary code, which its extended codes carry too: a
                // broken unique constraint, 2067, gives 19, SQLITE_CONSTRAINT. Other errors, such
                // as a full disk, are no fault of the row and end the whole transaction.
                if ((e.code() & 0xff) != SQLITE_CONSTRAINT) throw;
                stored[i] = typed(row);
                continue;
            }
            // The count belongs to the latest finished write on the connection, so it is read
            // before anything else writes. It is 0 when the statement left a stored row as it was.
            stored[i] = db().connection().changes() > 0;
            // SQLite refuses new bindings on a statement that was stepped and not reset, so the
            // next row depends on this.
            st->reset();
        }
        // As the typed inserts would: one notice for the table, after the commit.
        if (std::find(stored.begin(), stored.end(), true) != stored.end()) {
            // The shared statement is run directly on the connection, so the change is announced
            // by hand. A list that stored nothing wakes no live query.
            db().markTablesUpdated({Message::schema().name});
        }
    });
    return stored;
}

QHash<QString, MessagePresence> MessageQueries::readMessagePresence(const QStringList& ids) {
    QHash<QString, MessagePresence> answers;
    answers.reserve(ids.size());
    // Each id starts as unknown, so one that neither table holds still gets an answer, and that
    // answer is kept as well.
    for (const QString& id : ids) answers.insert(id, MessagePresence::unknown);
    readByIds(
        db().connection(), QByteArrayLiteral("message presence, "), ids,
        [](const QString& marks) {
            return QStringLiteral("SELECT id, 1 FROM messages WHERE id IN (%1) UNION ALL SELECT \"message_id\", 2 FROM "
                                  "\"deleted_message_tombstones\" WHERE \"message_id\" IN (%1)")
                .arg(marks);
        },
        [&](sqlite::Statement& st) {
            // An id in both tables gives two rows, and nothing here relies on their order: stored
            // replaces tombstoned, and tombstoned does not replace stored.
            const QString id = st.column(0).toText();
            if (st.column(1).toInteger() == 1) {
                answers.insert(id, MessagePresence::stored);
            } else if (answers.value(id) != MessagePresence::stored) {
                answers.insert(id, MessagePresence::tombstoned);
            }
        });
    keepPresence(answers);
    return answers;
}

// Looks among the kept answers first, and only when the connection gives a stamp equal to the one
// they were kept under. An id that is not among them is read from both tables; that single answer
// is not kept.
MessagePresence MessageQueries::messagePresence(const QString& id) {
    const auto stamp = db().connection().readStamp();
    if (stamp && stamp == presenceStamp_) {
        if (auto it = keptPresence_.constFind(id); it != keptPresence_.constEnd()) return *it;
    }
    auto st = db().connection().prepared(
        QStringLiteral("SELECT EXISTS (SELECT 1 FROM messages WHERE id = ?1) + "
                       "2 * EXISTS (SELECT 1 FROM \"deleted_message_tombstones\" WHERE \"message_id\" = ?1)"));
    st->bindText(1, id);
    // Bit 1 means stored and bit 2 tombstoned: an id in both tables gives 3 and counts as stored,
    // 2 alone is tombstoned, 0 is unknown.
    const qint64 found = st->step() ? st->column(0).toInteger() : 0;
    if (found & 1) return MessagePresence::stored;
    return found & 2 ? MessagePresence::tombstoned : MessagePresence::unknown;
}

// Spares the next check of these ids a read. It trusts the caller's word, so it must not be given
// ids whose commit failed.
void MessageQueries::keepStoredPresence(const QStringList& ids) {
    QHash<QString, MessagePresence> answers;
    answers.reserve(ids.size());
    for (const QString& id : ids) answers.insert(id, MessagePresence::stored);
    keepPresence(answers);
}

void MessageQueries::keepPresence(const QHash<QString, MessagePresence>& answers) {
    // Inside a transaction a rollback may undo what was read.
    constexpr qsizetype kMostKept = 1024;
    const auto stamp = db().connection().readStamp();
    if (!stamp) return;
    // Answers under another stamp may be out of date, so they go before new ones come in. The same
    // happens when the sum passes the cap: 900 kept and 200 new make 1100, so the 900 are dropped
    // and the 200 stay.
    if (stamp != presenceStamp_ || keptPresence_.size() + answers.size() > kMostKept) {
        keptPresence_.clear();
        presenceStamp_ = stamp;
    }
    // A list above the cap on its own has just emptied the store, and nothing is kept from it.
    if (answers.size() > kMostKept) return;
    keptPresence_.insert(answers);
}

std::optional<Message> MessageQueries::getMessageById(const QString& id) {
    return db().selectSingleOrNull<Message>(QStringLiteral("SELECT * FROM messages WHERE id = ?"), {id});
}

// Skipped rows are still walked by the OFFSET, so its cost grows with the depth; olderPageSql
// seeks instead.
const QString& MessageQueries::pageSql() {
    static const QString sql = kPageSql + QStringLiteral(" LIMIT ? OFFSET ?");
    return sql;
}

const QString& MessageQueries::livePageSql() { return messageWindowSql(); }

// The id lookup does not test is_deleted, so a last row marked deleted since still gives its exact
// keys. When the row is gone, the given sequence number and time are used with the greatest
// possible rowid: rows that share both compare as smaller, so none of them is left out.
const QString& MessageQueries::olderPageSql() {
    // The row's own keys when it is still there (its stored time text, exactly); else its
    // values, after every row that shares them.
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND "
                       "(sequence_number, JULIANDAY(created_at), rowid) < (SELECT sequence_number, "
                       "JULIANDAY(created_at), rowid FROM messages WHERE id = ? UNION ALL SELECT ?, JULIANDAY(?), "
                       "9223372036854775807 LIMIT 1)") +
        kMessageOrder + QStringLiteral(" LIMIT ?");
    return sql;
}

const QString& MessageQueries::contentUnavailablePurgeSql() {
    // The content term repeats the content index's own condition, which the placeholder
    // text meets anyway: so each side is an index search, not a scan of every message.
    static const QString sql = QStringLiteral(
        "DELETE FROM messages WHERE status = ?1 OR (content = ?2 AND content IS NOT NULL AND content != '')");
    return sql;
}

// The order has to match ?1 and ?2 of the SQL. The text is compared as the whole content, so it
// must stay letter for letter what the rows hold.
sqlite::SqlParams MessageQueries::contentUnavailablePurgeParams() {
    return {QStringLiteral("content_unavailable"), QStringLiteral("Message not available on this device")};
}

qint64 MessageQueries::purgeContentUnavailableRows() {
    return db().execute(contentUnavailablePurgeSql(), contentUnavailablePurgeParams());
}

std::vector<Message> MessageQueries::getMessagesForChat(const QString& chatId, int limit, int offset) {
    return db().selectRows<Message>(pageSql(), {chatId, limit, offset}, limit);
}

std::vector<Message> MessageQueries::getOlderMessagesForChat(const QString& chatId, const Message& lastSeen,
                                                             int limit) {
    // The parameters are positional: the id serves the lookup of the row, and the sequence number
    // and time serve the case where it is gone.
    return db().selectRows<Message>(
        olderPageSql(), {chatId, lastSeen.id, lastSeen.sequenceNumber, toSqlValue(lastSeen.createdAt), limit}, limit);
}

// Counts the shown rows whose key is greater than the message's, with the same three keys as
// kMessageOrder; the newest message gives 0. The outer SELECT finds the message itself, so a
// missing one gives no row and thus none, which a bare count could not tell from 0.
std::optional<int> MessageQueries::rowsNewerThan(const QString& chatId, const QString& messageId) {
    static const QString sql = QStringLiteral(
        "SELECT (SELECT COUNT(*) FROM messages n WHERE n.conversation_id = t.conversation_id AND n.is_deleted = 0 AND "
        "(n.sequence_number, JULIANDAY(n.created_at), n.rowid) > (t.sequence_number, JULIANDAY(t.created_at), t.rowid)) "
        "FROM messages t WHERE t.id = ? AND t.conversation_id = ? AND t.is_deleted = 0");
    const auto rows = db().select(sql, {messageId, chatId});
    if (rows.empty()) return std::nullopt;
    return int(rows.front().at(0).toInteger());
}

// With a limit the work goes to the message window; without one, each re-run reads the whole
// conversation. The lambda holds its own copy of the chat id and gets the database as an argument,
// because the live query outlives this call.
std::shared_ptr<LiveQuery<std::vector<Message>>> MessageQueries::watchMessagesForChat(const QString& chatId,
                                                                                      std::optional<int> limit) {
    if (limit) return watchMessageWindow(db(), chatId, *limit);
    return db().watch<std::vector<Message>>({QStringLiteral("messages")}, [chatId](ChatDatabase& d) {
        return d.selectRows<Message>(kPageSql, {chatId});
    });
}

void MessageQueries::updateMessageStatus(const QString& messageId, const QString& status,
                                         std::optional<core::DateTime> time) {
    const core::DateTime now = core::DateTime::now();
    MessagesCompanion change;
    change.status = status;
    change.updatedAt = now;
    // The time is used for these two statuses alone; with another status it is ignored.
    if (time && status == QLatin1String("delivered")) change.deliveredAt = *time;
    if (time && status == QLatin1String("read")) change.readAt = *time;
    db().update(change, Filter::raw(QStringLiteral("id = ?"), {messageId}));

    // The caller gives just the message id, so the row is read back to learn its chat. When no
    // such row exists, the update matched nothing and there is no preview to touch.
    auto message = getMessageById(messageId);
    if (!message) return;
    auto chat = db().getChatById(message->conversationId);
    // The preview shows the chat's last message, so the status of an older one must not overwrite
    // it.
    if (!chat || chat->lastMessageId != messageId) return;
    ChatsCompanion preview;
    preview.lastMessageStatus = status;
    preview.updatedAt = now;
    db().update(preview, Filter::raw(QStringLiteral("id = ?"), {chat->id}));
}

int MessageQueries::applyRemoteReadReceipt(const QString& conversationId, const QString& ownUserId,
                                           const QStringList& messageIds, const core::DateTime& readAt) {
    // Without ids there is nothing to match, and no transaction is opened.
    if (messageIds.isEmpty()) return 0;
    return db().transaction([&] {
        const core::DateTime now = core::DateTime::now();
        MessagesCompanion read;
        read.status = QStringLiteral("read");
        read.readAt = readAt;
        read.updatedAt = now;
        sqlite::SqlParams params;
        // The parameters follow the marks in the SQL: first the ids, then the sender, then the
        // conversation. The chat filter below has another order, with the conversation first and
        // the sender last.
        appendTexts(params, messageIds);
        params.push_back(ownUserId);
        params.push_back(conversationId);
        // Rows already read do not match the status list, so a receipt that comes twice keeps the
        // first read time and gives 0 the second time.
        const int changed = int(db().update(
            read, Filter::raw(QStringLiteral("id IN (%1) AND sender_id = ? AND conversation_id = ? AND status IN "
                                             "('sent', 'delivered')")
                                  .arg(sqlite::placeholders(messageIds.size())),
                              params)));
        if (changed > 0) {
            ChatsCompanion preview;
            preview.lastMessageStatus = QStringLiteral("read");
            preview.updatedAt = now;
            sqlite::SqlParams chatParams{conversationId};
            appendTexts(chatParams, messageIds);
            chatParams.push_back(ownUserId);
            db().update(preview, Filter::raw(QStringLiteral("id = ? AND last_message_id IN (%1) AND "
                                                            "last_message_sender_id = ?")
                                                 .arg(sqlite::placeholders(messageIds.size())),
                                             chatParams));
        }
        return changed;
    });
}

// Builds the SQL and its parameters side by side, then scans on a worker. Both arguments are taken
// by value, since a coroutine may go on after the caller's own strings are gone.
QCoro::Task<std::vector<Message>> MessageQueries::searchMessages(std::optional<QString> query, MessageSearch f) {
    const std::optional<QString> text = query ? std::optional<QString>(query->trimmed()) : std::nullopt;
    const bool hasText = text && !text->isEmpty();
    const bool hasTypes = !f.types.isEmpty();
    // The chat is not counted as a filter: without text, a chat alone gives nothing, starred
    // messages of one chat are found, and starred messages of all chats give nothing.
    const bool hasFilter = f.onLocalDay || f.starredOnly || f.senderId || hasTypes;
    if (!hasText && (!hasFilter || !f.chatId)) co_return std::vector<Message>{};

    QString sql = QStringLiteral("SELECT * FROM messages WHERE is_deleted = 0 AND type NOT IN ('reaction')");
    sqlite::SqlParams params;
    if (hasText) {
        // Typed "%" and "_" match themselves; letters match in any case, beyond ASCII too.
        sql += QStringLiteral(" AND (folded_contains(content, ?) OR folded_contains(original_filename, ?))");
        // The marks are plain "?", so the same text is pushed once for the content and once for
        // the file name. Each clause below likewise has to push its values in the order its marks
        // appear.
        const QString folded = foldCaseForSearch(*text);
        params.push_back(folded);
        params.push_back(folded);
    }
    if (f.chatId) {
        sql += QStringLiteral(" AND conversation_id = ?");
        params.push_back(*f.chatId);
    }
    if (f.starredOnly) sql += QStringLiteral(" AND is_starred = 1");
    if (f.senderId) {
        sql += QStringLiteral(" AND sender_id = ?");
        params.push_back(*f.senderId);
    }
    if (hasTypes) {
        sql += QStringLiteral(" AND type IN (%1)").arg(sqlite::placeholders(f.types.size()));
        appendTexts(params, f.types);
    }
    if (f.onLocalDay) {
        const auto start = core::DateTime::local(f.onLocalDay->year(), f.onLocalDay->month(), f.onLocalDay->day());
        const auto end = start.addSeconds(86400);
        const auto& createdAt = Message::schema().column(QStringLiteral("created_at"));
        const Filter window = Filter::compare(createdAt, ">=", start) && Filter::compare(createdAt, "<", end);
        sql += QStringLiteral(" AND ") + window.sql;
        // The window's values go in right after its SQL was added, which keeps them in step with
        // the marks.
        params.insert(params.end(), window.params.begin(), window.params.end());
    }
    // Newest first, so when more than 500 rows match, it is the older ones that are cut.
    sql += kMessageOrder + QStringLiteral(" LIMIT 500");
    // Opened here first, so the file exists and is brought up to date before a reader comes.
    const QString path = db().connection().path();
    // Captures copies and not this object, so the worker shares nothing with the thread that
    // asked. The reader is a connection of its own: it sees committed rows, not those of a
    // transaction still open here.
    auto scan = [path, sql, params] {
        WorkerReader reader(path);
        return ChatDatabase::selectRowsOn<Message>(reader, sql, params);
    };
    std::vector<Message> rows = co_await core::runOnWorker(std::move(scan));
    co_return rows;
}

// For senders a, b and c the steps find a, b, c and then NULL, four seeks however many messages
// there are. MIN over no rows gives NULL instead of no row, so NULL ends the recursion and the
// last WHERE keeps it out of the result. A chat without messages gives NULL at once and so an
// empty list.
const QString& MessageQueries::distinctSendersSql() {
    // A DISTINCT would read every row of the chat; each step here takes the least sender
    // after the last one found, one seek of idx_messages_conversation_senders.
    static const QString sql = QStringLiteral(
        "WITH RECURSIVE senders(id) AS ("
        "SELECT (SELECT MIN(sender_id) FROM messages WHERE conversation_id = ?1 AND is_deleted = 0 "
        "AND type <> 'reaction') "
        "UNION ALL SELECT (SELECT MIN(sender_id) FROM messages WHERE conversation_id = ?1 AND is_deleted = 0 "
        "AND type <> 'reaction' AND sender_id > senders.id) FROM senders WHERE senders.id IS NOT NULL) "
        "SELECT id AS sender_id FROM senders WHERE id IS NOT NULL");
    return sql;
}

QStringList MessageQueries::distinctSenderIdsForConversation(const QString& conversationId) {
    QStringList out;
    for (const auto& row : db().select(distinctSendersSql(), {conversationId}))
        out << row.value(QStringLiteral("sender_id")).toText();
    // Puts the ids in QString's own order, so callers do not depend on the order in which SQLite
    // hands out the recursion's rows.
    std::sort(out.begin(), out.end());
    return out;
}

// Each change to the messages table runs this again, but listeners hear of it only when the
// greatest number differs, so a status update stays quiet.
std::shared_ptr<LiveQuery<std::optional<qint64>>> MessageQueries::watchNewestMessageSequence(
    const QString& conversationId) {
    return db().watch<std::optional<qint64>>({QStringLiteral("messages")}, [conversationId](ChatDatabase& d) {
        const auto rows = d.select(
            QStringLiteral("SELECT MAX(sequence_number) AS seq FROM messages WHERE conversation_id = ? AND is_deleted = 0"),
            {conversationId});
        // An aggregate without GROUP BY gives one row even for an empty conversation, so front()
        // is there. Its value is then NULL and becomes none, which stays distinct from a sequence
        // number of 0.
        const auto& seq = rows.front().value(QStringLiteral("seq"));
        return seq.isNull() ? std::optional<qint64>() : std::optional<qint64>(seq.toInteger());
    });
}

}  // namespace velm::chat
