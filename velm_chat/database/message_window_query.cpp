#include "velm_chat/database/message_window_query.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/written_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace velm::chat {

namespace {

// The row's order keys follow its columns, so a row read alone is placed by the order of
// the window's statement.
const QString kWindowColumns =
    QStringLiteral("SELECT *, rowid AS window_rowid, JULIANDAY(created_at) AS window_instant FROM messages");
const QString kWindowSql = kWindowColumns + QStringLiteral(
                                                " WHERE conversation_id = ? AND is_deleted = 0 ORDER BY "
                                                "sequence_number DESC, JULIANDAY(created_at) DESC, rowid DESC LIMIT ?");
const QString kWindowRowSql = kWindowColumns + QStringLiteral(" WHERE rowid = ?");

thread_local qint64 windowRowsRead = 0;

struct WindowKey {
    qint64 sequence = 0;
    InstantPlace place;
    bool operator==(const WindowKey&) const = default;
};

bool newerThan(const WindowKey& a, const WindowKey& b) {
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.place.before(b.place);
}

void readWindowEntry(sqlite::Statement& st, Message& row, WindowKey& key) {
    readStatementRow(st, st.positionsFor(&Message::schema(), [&] { return resultColumns<Message>(st); }), row);
    key = WindowKey{row.sequenceNumber, InstantPlace::ofRow(st.handle())};
}

struct WindowState {
    WindowState(std::weak_ptr<ChatDatabase> db, QString chat, int size)
        : written(std::move(db), QByteArrayLiteral("messages")), chatId(std::move(chat)), limit(size) {}

    WrittenRows written;
    QString chatId;
    int limit;
    std::vector<Message> rows;
    std::vector<WindowKey> keys;  // of the rows, place for place
    bool whole = true;  // the next run reads the whole window

    const std::vector<Message>& run(ChatDatabase& d) {
        const bool followed = written.standAndCheck(d);
        if (whole || !followed || written.tooMany() || !followWritten(d)) readAll(d);
        return rows;
    }

    void readAll(ChatDatabase& d) {
        // A failing read leaves the next run to read the whole window again.
        whole = true;
        auto st = d.connection().prepared(kWindowSql);
        st->bindText(1, chatId);
        st->bindInteger(2, limit);
        std::vector<Message> nextRows;
        std::vector<WindowKey> nextKeys;
        while (st->step()) readWindowEntry(*st, nextRows.emplace_back(), nextKeys.emplace_back());
        windowRowsRead += qint64(nextRows.size());
        rows = std::move(nextRows);
        keys = std::move(nextKeys);
        written.clear();
        whole = false;
    }

    using Read = std::pair<qint64, std::optional<std::pair<Message, WindowKey>>>;

    // Reads the written rows alone and puts them in place; false when only a whole read
    // gives the right window (nothing has changed then).
    bool followWritten(ChatDatabase& d) {
        if (written.rowids().isEmpty()) return true;
        // A failing read leaves the next run to read the whole window again.
        whole = true;
        std::vector<Read> read;
        read.reserve(size_t(written.rowids().size()));
        written.readEach(d, kWindowRowSql, windowRowsRead, [this, &read](qint64 rowid, sqlite::Statement* st) {
            auto& row = read.emplace_back(rowid, std::nullopt).second;
            if (!st) return;
            row.emplace();
            readWindowEntry(*st, row->first, row->second);
            // Another chat's row, or one no longer shown, is not in this window.
            if (row->first.conversationId != chatId || row->first.isDeleted) row.reset();
        });
        written.clear();
        std::vector<Message> nextRows = rows;
        std::vector<WindowKey> nextKeys = keys;
        for (auto& [rowid, row] : read)
            if (!place(nextRows, nextKeys, rowid, row)) return false;
        rows = std::move(nextRows);
        keys = std::move(nextKeys);
        whole = false;
        return true;
    }

    // One written row into the window, or out of it; false when a row beyond the window
    // would have to come in.
    bool place(std::vector<Message>& r, std::vector<WindowKey>& k, qint64 rowid,
               std::optional<std::pair<Message, WindowKey>>& row) const {
        auto at = std::find_if(k.begin(), k.end(), [&](const WindowKey& key) { return key.place.rowid == rowid; }) - k.begin();
        // A row written anew under another rowid (a replace) is found by its id.
        if (row && at == qsizetype(k.size()))
            at = std::find_if(r.begin(), r.end(), [&](const Message& m) { return m.id == row->first.id; }) - r.begin();
        const bool listed = at < qsizetype(k.size());
        const bool full = qsizetype(k.size()) >= limit;
        if (listed) {
            r.erase(r.begin() + at);
            k.erase(k.begin() + at);
        }
        // Out of a full window: the next row beyond it comes in.
        if (!row) return !(listed && full);
        const auto to = std::lower_bound(k.begin(), k.end(), row->second, newerThan) - k.begin();
        if (full && to == qsizetype(k.size())) {
            // Older than every other row of a full window: beyond it when it was not in it,
            // and when it was, a row beyond may now be newer.
            return !listed;
        }
        r.insert(r.begin() + to, row->first);
        k.insert(k.begin() + to, row->second);
        if (qsizetype(k.size()) > limit) {
            r.pop_back();
            k.pop_back();
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<LiveQuery<std::vector<Message>>> watchMessageWindow(ChatDatabase& db, QString chatId, int limit) {
    auto state = std::make_shared<WindowState>(db.weak_from_this(), std::move(chatId), limit);
    return db.watch<std::vector<Message>>({QStringLiteral("messages")},
                                          [state](ChatDatabase& d) { return state->run(d); });
}

const QString& messageWindowSql() { return kWindowSql; }

const QString& newerMessagesSql() {
    static const QString sql =
        QStringLiteral("SELECT * FROM messages WHERE conversation_id = ? AND is_deleted = 0 AND "
                       "(sequence_number, JULIANDAY(created_at), rowid) > (SELECT sequence_number, "
                       "JULIANDAY(created_at), rowid FROM messages WHERE id = ? UNION ALL SELECT ?, JULIANDAY(?), "
                       "-1 LIMIT 1) ORDER BY sequence_number ASC, JULIANDAY(created_at) ASC, rowid ASC LIMIT ?");
    return sql;
}

std::vector<Message> newerMessagesForChat(ChatDatabase& db, const QString& chatId, const Message& firstSeen, int limit) {
    std::vector<Message> rows = db.selectRows<Message>(
        newerMessagesSql(), {chatId, firstSeen.id, firstSeen.sequenceNumber, toSqlValue(firstSeen.createdAt), limit},
        limit);
    std::reverse(rows.begin(), rows.end());
    return rows;
}

qint64 messageWindowRowsRead() { return windowRowsRead; }

}  // namespace velm::chat
