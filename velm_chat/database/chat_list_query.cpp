#include "velm_chat/database/chat_list_query.h"

#include "core/chunked_list.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/written_rows.h"

#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace velm::chat {

namespace {

// The row's rowid and list instant follow its columns, so a row read alone is placed by
// the order the index gives the whole list (ties: the later rowid first).
const QString kColumns =
    QStringLiteral("SELECT *, rowid AS list_rowid, JULIANDAY(COALESCE(last_message_at, created_at)) AS list_instant "
                   "FROM chats");
const QString kListSql =
    kColumns + QStringLiteral(" WHERE is_archived = 0 ORDER BY is_pinned DESC, "
                              "JULIANDAY(COALESCE(last_message_at, created_at)) DESC, rowid DESC");
const QString kRowSql = kColumns + QStringLiteral(" WHERE rowid = ?");

thread_local qint64 rowsRead = 0;

struct Key {
    bool pinned = false;
    InstantPlace place;
    bool operator==(const Key&) const = default;
};

bool before(const Key& a, const Key& b) { return a.pinned != b.pinned ? a.pinned : a.place.before(b.place); }

// The statement's current row and its key.
void readEntry(sqlite::Statement& st, Chat& row, Key& key) {
    readStatementRow(st, st.positionsFor(&Chat::schema(), [&] { return resultColumns<Chat>(st); }), row);
    key = Key{row.isPinned, InstantPlace::ofRow(st.handle())};
}

struct ListState {
    explicit ListState(std::weak_ptr<ChatDatabase> db) : written(std::move(db), QByteArrayLiteral("chats")) {}

    WrittenRows written;
    core::ChunkedList<Key> keys;  // of the query's rows, place for place
    // The listed rows' keys by rowid: a written row's place is its key's, found by a binary
    // search of `keys`.
    QHash<qint64, Key> keyOfRowid;
    bool whole = true;  // the next run reads the whole list

    // Brings the list up to date. Rows written on this connection are read alone, all of
    // them before the list changes, and only those that read otherwise than the rows held
    // for them change it; a write it cannot follow reads the whole list again.
    void run(ChatDatabase& d, ListEdit<Chat>& list) {
        const bool followed = written.standAndCheck(d);
        if (whole || !followed || written.tooMany()) {
            std::vector<Key> nextKeys;
            core::SharedRows<Chat> rows = readAll(d, nextKeys);
            remember(std::move(nextKeys));
            list.replace(std::move(rows));
            return;
        }
        if (written.rowids().isEmpty()) return;
        for (auto& [rowid, row] : readWritten(d)) {
            const qsizetype at = placeOf(list.rows(), rowid, row);
            if (!changes(list.rows(), at, row)) continue;
            const QString key = row ? row->first.id : list.rows()[size_t(at)].id;
            const core::ListMove move = moveOf(at, row);
            place(list.change(key, move), move, row);
        }
    }

    core::SharedRows<Chat> readAll(ChatDatabase& d, std::vector<Key>& keysOut) {
        // A failing read leaves the next run to read the whole list again.
        whole = true;
        auto st = d.connection().prepared(kListSql);
        std::vector<core::SharedRows<Chat>::Row> rows;
        while (st->step()) {
            auto row = std::make_shared<Chat>();
            readEntry(*st, *row, keysOut.emplace_back());
            rows.push_back(std::move(row));
        }
        rowsRead += qint64(rows.size());
        written.clear();
        whole = false;
        return core::SharedRows<Chat>(std::move(rows));
    }

    void remember(std::vector<Key> read) {
        keyOfRowid.clear();
        keyOfRowid.reserve(qsizetype(read.size()));
        for (const Key& key : read) keyOfRowid.insert(key.place.rowid, key);
        keys = core::ChunkedList<Key>(std::move(read));
    }

    using WrittenRow = std::pair<qint64, std::optional<std::pair<Chat, Key>>>;

    // The rows written since the last run, as they read now (none: gone).
    std::vector<WrittenRow> readWritten(ChatDatabase& d) {
        whole = true;
        std::vector<WrittenRow> read;
        read.reserve(size_t(written.rowids().size()));
        written.readEach(d, kRowSql, rowsRead, [&read](qint64 rowid, sqlite::Statement* st) {
            auto& row = read.emplace_back(rowid, std::nullopt).second;
            if (!st) return;
            row.emplace();
            readEntry(*st, row->first, row->second);
        });
        written.clear();
        whole = false;
        return read;
    }

    // Where a row of this key stands in the list, or would (the keys are sorted).
    qsizetype placeOfKey(const Key& key) const {
        return std::partition_point(keys.begin(), keys.end(), [&](const Key& k) { return before(k, key); }) -
               keys.begin();
    }

    // Where the written row stands in the list (its size when not listed).
    qsizetype placeOf(const core::SharedRows<Chat>& rows, qint64 rowid,
                      const std::optional<std::pair<Chat, Key>>& row) const {
        if (const auto key = keyOfRowid.constFind(rowid); key != keyOfRowid.cend()) return placeOfKey(*key);
        if (!row) return qsizetype(keys.size());
        // A row written anew under another rowid (a replace, which upserts never make) is
        // found by its id.
        return std::find_if(rows.begin(), rows.end(), [&](const Chat& c) { return c.id == row->first.id; }) -
               rows.begin();
    }

    // Whether a written row changes the list: it comes, goes, or reads otherwise than the
    // row held at its place (the same key keeps the place).
    bool changes(const core::SharedRows<Chat>& rows, qsizetype at, const std::optional<std::pair<Chat, Key>>& row) const {
        const bool listed = at < qsizetype(keys.size());
        if (!row || row->first.isArchived) return listed;
        return !listed || !(keys[size_t(at)] == row->second) || !(rows[size_t(at)] == row->first);
    }

    // Where a written row goes from its place: out (deleted, archived), or where the order
    // wants it, counted with the row gone from its old place.
    core::ListMove moveOf(qsizetype at, const std::optional<std::pair<Chat, Key>>& row) const {
        const qsizetype from = at < qsizetype(keys.size()) ? at : -1;
        if (!row || row->first.isArchived) return {from, -1};
        // The keys stay sorted with the row's old key among them, so the search may run over
        // it; past the old place the new one is one less.
        const qsizetype to = placeOfKey(row->second);
        return {from, from >= 0 && to > from ? to - 1 : to};
    }

    // Makes the move: the other rows stay the ones every list shares, and only the chunks of
    // the row's old and new place are copied.
    void place(core::SharedRows<Chat>& rows, core::ListMove move, std::optional<std::pair<Chat, Key>>& row) {
        if (move.from >= 0) keyOfRowid.remove(keys[size_t(move.from)].place.rowid);
        if (move.to < 0) {
            rows.erase(size_t(move.from));
            keys.erase(size_t(move.from));
            return;
        }
        const Key key = row->second;
        keyOfRowid.insert(key.place.rowid, key);
        auto next = std::make_shared<const Chat>(std::move(row->first));
        if (move.from == move.to) {
            rows.set(size_t(move.to), std::move(next));
            keys.set(size_t(move.to), key);
            return;
        }
        if (move.from >= 0) {
            rows.erase(size_t(move.from));
            keys.erase(size_t(move.from));
        }
        rows.insert(size_t(move.to), std::move(next));
        keys.insert(size_t(move.to), key);
    }
};

}  // namespace

const QString& chatListSelectSql() { return kListSql; }

qint64 chatListRowsRead() { return rowsRead; }

std::shared_ptr<LiveList<Chat>> watchChatList(ChatDatabase& db) {
    auto state = std::make_shared<ListState>(db.weak_from_this());
    return std::make_shared<LiveList<Chat>>(db, QSet<QString>{Chat::schema().name},
                                            [state](ChatDatabase& d, ListEdit<Chat>& list) { state->run(d, list); });
}

std::shared_ptr<LiveQuery<std::vector<Chat>>> watchChatListCopies(ChatDatabase& db) {
    auto state = std::make_shared<ListState>(db.weak_from_this());
    auto rows = std::make_shared<std::shared_ptr<core::SharedRows<Chat>>>(std::make_shared<core::SharedRows<Chat>>());
    return db.watch<std::vector<Chat>>({Chat::schema().name}, [state, rows](ChatDatabase& d) {
        ListEdit<Chat> edit(*rows);
        state->run(d, edit);
        return (*rows)->toVector();
    });
}

}  // namespace velm::chat
