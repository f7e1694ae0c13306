#pragma once

#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_prefs.h"
#include "velm_chat/database/chat_queries.h"
#include "velm_chat/database/filter.h"
#include "velm_chat/database/friendship_queries.h"
#include "velm_chat/database/group_invite_queries.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/database/message_queries.h"
#include "velm_chat/database/retention_queries.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_chat/database/tables/deleted_message_tombstones_table.h"
#include "velm_chat/database/tables/friendships_table.h"
#include "velm_chat/database/tables/group_invites_table.h"
#include "velm_chat/database/tables/message_retention_table.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/database/tables/outgoing_ack_queue_table.h"
#include "velm_chat/database/tables/recent_stickers_table.h"
#include "velm_chat/database/tables/settings_table.h"
#include "velm_chat/database/tables/status_retry_queue_table.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"
#include "velm_chat/database/tables/user_public_keys_table.h"
#include "velm_chat/database/tables/users_table.h"
#include "velm_chat/database/tombstone_queries.h"

#include <QSet>
#include <QString>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velm::chat {

// The local SQLite database of one account. The connection opens at the first query on the
// calling thread (which then owns it); a failed opening is remembered and every later
// query fails with it. Queries are synchronous. Hold it in a shared_ptr: live queries keep
// a weak reference to it.
class ChatDatabase : public std::enable_shared_from_this<ChatDatabase>,
                     public MessageQueries,
                     public ChatQueries,
                     public ChatPrefs,
                     public FriendshipQueries,
                     public GroupInviteQueries,
                     public RetentionQueries,
                     public TombstoneQueries {
public:
    explicit ChatDatabase(AccountId account);
    ChatDatabase(const ChatDatabase&) = delete;
    ChatDatabase& operator=(const ChatDatabase&) = delete;
    ~ChatDatabase();

    const AccountId& account() const { return account_; }
    const UsersTable& users() const { return users_; }
    const ChatsTable& chats() const { return chats_; }
    const MessagesTable& messages() const { return messages_; }
    const SettingsTable& settings() const { return settings_; }
    const UserPublicKeysTable& userPublicKeys() const { return userPublicKeys_; }
    const StatusRetryQueueTable& statusRetryQueue() const { return statusRetryQueue_; }
    const OutgoingAckQueueTable& outgoingAckQueue() const { return outgoingAckQueue_; }
    const StickerPacksTable& stickerPacks() const { return stickerPacks_; }
    const StickersTable& stickers() const { return stickers_; }
    const RecentStickersTable& recentStickers() const { return recentStickers_; }
    const FriendshipsTable& friendships() const { return friendships_; }
    const GroupInvitesTable& groupInvites() const { return groupInvites_; }
    const DeletedMessageTombstonesTable& deletedMessageTombstones() const { return deletedMessageTombstones_; }
    const MessageRetentionTable& messageRetention() const { return messageRetention_; }

    // Whether the connection has been opened (by a first query).
    bool isOpened() const { return connection_ != nullptr; }
    bool isClosed() const { return closed_; }
    // The connection, opened on first use; throws the remembered failure of an opening.
    sqlite::Connection& connection();
    // Ends the connection; the object is not used afterwards.
    void close();

    // Raw statements: no validation, no change notification.
    qint64 execute(const QString& sql, const sqlite::SqlParams& params = {});
    std::vector<sqlite::SqlRow> select(const QString& sql, const sqlite::SqlParams& params = {});
    // Whether the query yields a row; builds none.
    bool hasRow(const QString& sql, const sqlite::SqlParams& params = {});
    // Rows read straight from the statement; column positions are worked out once per
    // prepared statement, not per query or row. expectedRows (a page's limit) is made room
    // for at the first row, so the rows read are not moved again as the result grows.
    template <typename Row>
    std::vector<Row> selectRows(const QString& sql, const sqlite::SqlParams& params = {}, int expectedRows = 0) {
        return selectRowsOn<Row>(connection(), sql, params, expectedRows);
    }
    // The same on any connection (a worker's own read-only one, say).
    template <typename Row>
    static std::vector<Row> selectRowsOn(sqlite::Connection& connection, const QString& sql,
                                         const sqlite::SqlParams& params = {}, int expectedRows = 0) {
        auto st = connection.prepared(sql);
        st->bindAll(params);
        std::vector<Row> out;
        const std::vector<int>* positions = nullptr;
        while (st->step()) {
            if (!positions) {
                positions = &st->positionsFor(&Row::schema(), [&] { return resultColumns<Row>(*st); });
                out.reserve(size_t(std::clamp(expectedRows, 1, kMostRowsReserved)));
            }
            readStatementRow(*st, *positions, out.emplace_back());
        }
        return out;
    }
    // A larger expectation grows as rows come.
    static constexpr int kMostRowsReserved = 512;
    // None for no row; more than one row is an error.
    template <typename Row>
    std::optional<Row> selectSingleOrNull(const QString& sql, const sqlite::SqlParams& params = {}) {
        auto rows = selectRows<Row>(sql, params);
        if (rows.size() > 1) throw std::runtime_error("Bad state: Too many elements");
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }

    // Typed writes: validated before any SQL, and live queries of the table are told after
    // the statement (or the enclosing transaction) commits.
    // The row's text form is built only for the message of a refused write.
    template <typename Companion>
    qint64 insert(const Companion& row) {
        return writeInsert(Companion::schema(), row.toColumns(), [&row] { return row.toString(); }, false);
    }
    template <typename Row>
    qint64 insertRow(const Row& row) {
        return writeInsert(Row::schema(), row.toColumns(), [&row] { return row.toString(); }, false);
    }
    // Insert, or on a conflict of the primary key update the present columns.
    template <typename Companion>
    void insertOnConflictUpdate(const Companion& row) {
        writeInsert(Companion::schema(), row.toColumns(), [&row] { return row.toString(); }, true);
    }
    // UPDATE of the present columns; with none present nothing runs and the result is 0.
    template <typename Companion>
    qint64 update(const Companion& row, const Filter& where) {
        return writeUpdate(Companion::schema(), row.toColumns(), [&row] { return row.toString(); }, where);
    }
    // Live queries of the tables that ON DELETE CASCADE empties with it are told as well.
    qint64 deleteWhere(const TableSchema& table, const Filter& where);

    // Runs body atomically; nested calls join the outer transaction. Change notices wait
    // for the commit and are dropped on a rollback.
    template <typename F>
    decltype(auto) transaction(F&& body) {
        if (transactionDepth_ > 0) return body();
        TransactionScope scope(*this);
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            scope.commit();
        } else {
            auto result = body();
            scope.commit();
            return result;
        }
    }

    // Marks the tables written; the live queries that read them, and those of the tables
    // a cascading delete on them may have emptied, run again.
    void markTablesUpdated(const QSet<QString>& tables);
    // After raw writes or another context's writes: re-runs the queries of messages and chats.
    void notifyTablesChanged();

    // A live query over the given tables; it runs once now and again after their changes.
    template <typename T>
    std::shared_ptr<LiveQuery<T>> watch(QSet<QString> tables, std::function<T(ChatDatabase&)> run) {
        std::weak_ptr<ChatDatabase> weak = weak_from_this();
        auto runner = [weak, run = std::move(run)]() -> std::optional<T> {
            auto db = weak.lock();
            if (!db || db->closed_) return std::nullopt;
            return run(*db);
        };
        return std::make_shared<LiveQuery<T>>(updates_, std::move(tables), std::move(runner));
    }
    int liveQueryCount() const { return updates_->watcherCount(); }

private:
    class TransactionScope {
    public:
        explicit TransactionScope(ChatDatabase& db);
        ~TransactionScope();
        void commit();

    private:
        ChatDatabase& db_;
        std::unique_ptr<sqlite::TransactionGuard> guard_;
        bool committed_ = false;
    };

    // Opens the connection; answers whether the backfill of this device's id is due.
    bool open();
    // Queues the change notice of a write (told at once outside a transaction).
    void noteWritten(const QSet<QString>& tables);
    void noteWritten(const QString& table);
    using ValueText = std::function<QString()>;
    qint64 writeInsert(const TableSchema& table, const ColumnValues& values, const ValueText& valueText, bool upsert);
    qint64 writeUpdate(const TableSchema& table, const ColumnValues& values, const ValueText& valueText,
                       const Filter& where);

    AccountId account_;
    UsersTable users_;
    ChatsTable chats_;
    MessagesTable messages_;
    SettingsTable settings_;
    UserPublicKeysTable userPublicKeys_;
    StatusRetryQueueTable statusRetryQueue_;
    OutgoingAckQueueTable outgoingAckQueue_;
    StickerPacksTable stickerPacks_;
    StickersTable stickers_;
    RecentStickersTable recentStickers_;
    FriendshipsTable friendships_;
    GroupInvitesTable groupInvites_;
    DeletedMessageTombstonesTable deletedMessageTombstones_;
    MessageRetentionTable messageRetention_;
    std::unique_ptr<sqlite::Connection> connection_;
    std::exception_ptr openError_;
    bool closed_ = false;
    bool opening_ = false;
    int transactionDepth_ = 0;
    QSet<QString> pendingTables_;
    std::shared_ptr<TableUpdates> updates_;
};

}  // namespace velm::chat
