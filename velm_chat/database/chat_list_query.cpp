#include "velm_chat/database/chat_list_query.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/written_rows.h"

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
    std::vector<Key> keys;  // of the query's rows, place for place
    bool whole = true;  // the next run reads the whole list

    // Brings the list up to date. Rows written on this connection are read alone, all of
    // them before the list changes, and only those that read otherwise than the rows held
    // for them change it; a write it cannot follow reads the whole list again.
    void run(ChatDatabase& d, ListEdit<Chat>& list) {
        const bool followed = written.standAndCheck(d);
        if (whole || !followed || written.tooMany()) {
            std::vector<Key> nextKeys;
            core::SharedRows<Chat> rows = readAll(d, nextKeys);
            keys = std::move(nextKeys);
            list.replace(std::move(rows));
            return;
        }
        if (written.rowids().isEmpty()) return;
        for (auto& [rowid, row] : readWritten(d)) {
            const qsizetype at = placeOf(list.rows(), rowid, row);
            if (!changes(list.rows(), at, row)) continue;
            const QString key = row ? row->first.id : list.rows()[size_t(at)].id;
            place(list.change(key), at, row);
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

    // Where the written row stands in the list (its size when not listed).
    qsizetype placeOf(const core::SharedRows<Chat>& rows, qint64 rowid, const std::optional<std::pair<Chat, Key>>& row) const {
        qsizetype at = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.place.rowid == rowid; }) - keys.begin();
        // A row written anew under another rowid (a replace) is found by its id.
        if (row && at == qsizetype(keys.size())) {
            at = std::find_if(rows.begin(), rows.end(), [&](const Chat& c) { return c.id == row->first.id; }) -
                 rows.begin();
        }
        return at;
    }

    // Whether a written row changes the list: it comes, goes, or reads otherwise than the
    // row held at its place (the same key keeps the place).
    bool changes(const core::SharedRows<Chat>& rows, qsizetype at, const std::optional<std::pair<Chat, Key>>& row) const {
        const bool listed = at < qsizetype(keys.size());
        if (!row || row->first.isArchived) return listed;
        return !listed || !(keys[size_t(at)] == row->second) || !(rows[size_t(at)] == row->first);
    }

    // Puts one written row where the order wants it, or takes it out (deleted, archived);
    // the other rows stay the ones every list shares.
    void place(core::SharedRows<Chat>& list, qsizetype at, std::optional<std::pair<Chat, Key>>& row) {
        auto& rows = list.shared();
        const bool listed = at < qsizetype(keys.size());
        if (!row || row->first.isArchived) {
            if (listed) {
                rows.erase(rows.begin() + at);
                keys.erase(keys.begin() + at);
            }
            return;
        }
        const Key key = row->second;
        // The keys stay sorted with the row's old key among them, so the search may run over
        // it; past the old place the new one is one less.
        qsizetype to = std::lower_bound(keys.begin(), keys.end(), key, before) - keys.begin();
        if (!listed) {
            rows.insert(rows.begin() + to, std::make_shared<const Chat>(std::move(row->first)));
            keys.insert(keys.begin() + to, key);
            return;
        }
        if (to > at) --to;
        rows[size_t(at)] = std::make_shared<const Chat>(std::move(row->first));
        keys[size_t(at)] = key;
        if (to < at) {
            std::rotate(rows.begin() + to, rows.begin() + at, rows.begin() + at + 1);
            std::rotate(keys.begin() + to, keys.begin() + at, keys.begin() + at + 1);
        } else if (to > at) {
            std::rotate(rows.begin() + at, rows.begin() + at + 1, rows.begin() + to + 1);
            std::rotate(keys.begin() + at, keys.begin() + at + 1, keys.begin() + to + 1);
        }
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
