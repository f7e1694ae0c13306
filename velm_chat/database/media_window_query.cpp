/*
 * Reads windows of a conversation's media rows, around one message or onward from an edge, by
 * seeking to a place made of an instant and a rowid. One query runs per type; the results are
 * merged by place, cut to the limit and laid into the window oldest first. Both entry points ask
 * for one row more than they show, and that extra row tells whether the side goes on. Rows read,
 * the target and the extra ones included, add to a counter kept per thread.
 */
#include "velm_chat/database/media_window_query.h"

#include "velm_chat/database/sqlite.h"
#include "velm_chat/database/typed_row.h"

#include <algorithm>

namespace velm::chat {

namespace {

// The place follows the row's columns (rowid, then the instant), as InstantPlace reads it.
const QString kMediaColumns =
    QStringLiteral("SELECT *, rowid AS media_rowid, JULIANDAY(created_at) AS media_instant FROM messages");
// The last term is the index's own condition, which it is used under; the instant's bound
// is the seek, the row value orders rows of the same instant.
const QString kMediaTypeStretch = QStringLiteral(
    " WHERE conversation_id = ?1 AND type = ?2 AND is_deleted = 0 AND type IN ('image', 'video', 'document') AND ");

// One counter per thread, so reads on a worker leave the UI thread's number as it was and need no
// lock.
thread_local qint64 mediaRowsRead = 0;

struct PlacedMedia {
    Message message;
    InstantPlace place;
};

void readPlacedMedia(sqlite::Statement& st, std::vector<PlacedMedia>& out) {
    PlacedMedia& p = out.emplace_back();
    readStatementRow(st, st.positionsFor(&Message::schema(), [&] { return resultColumns<Message>(st); }), p.message);
    p.place = InstantPlace::ofRow(st.handle());
    ++mediaRowsRead;
}

// Up to `limit` rows past the edge, nearest first, over all the types.
std::vector<PlacedMedia> readMediaBeyond(sqlite::Connection& c, const QString& chatId, const QStringList& types,
                               const InstantPlace& edge, int limit, bool newer) {
    std::vector<PlacedMedia> rows;
    // Each type is asked for the full limit, since the nearest rows may all be of one type: with
    // two types and a limit of 4, up to 8 rows are read and 4 kept. A type listed twice would give
    // its rows twice.
    for (const QString& type : types) {
        auto st = c.prepared(newer ? newerMediaSql() : olderMediaSql());
        st->bindText(1, chatId);
        st->bindText(2, type);
        st->bindReal(3, edge.instant);
        st->bindInteger(4, edge.rowid);
        st->bindInteger(5, limit);
        while (st->step()) readPlacedMedia(*st, rows);
    }
    // InstantPlace::before puts the newer first: the nearest first going older.
    std::stable_sort(rows.begin(), rows.end(), [newer](const PlacedMedia& a, const PlacedMedia& b) {
        return newer ? b.place.before(a.place) : a.place.before(b.place);
    });
    if (int(rows.size()) > limit) rows.resize(size_t(limit));
    return rows;
}

// The rows past the edge into the window's side: one more than `count` tells whether the
// side goes on.
void fillMediaSide(MediaWindow& w, std::vector<PlacedMedia> rows, int count, bool newer) {
    // With a count of 3 the caller asked for 4 rows: if 4 come, the side goes on and the fourth is
    // dropped; if 3 or fewer come, the side ends here.
    const bool more = int(rows.size()) > count;
    if (more) rows.resize(size_t(count));
    (newer ? w.hasNewer : w.hasOlder) = more;
    // The rows are still nearest first, so the last one is the far end; this has to come before
    // the reversal. With no rows, the end stays at the place the caller set.
    if (!rows.empty()) (newer ? w.newest : w.oldest) = rows.back().place;
    if (!newer) std::reverse(rows.begin(), rows.end());
    auto at = newer ? w.rows.end() : w.rows.begin();
    std::vector<Message> messages;
    messages.reserve(rows.size());
    for (PlacedMedia& p : rows) messages.push_back(std::move(p.message));
    w.rows.insert(at, std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
}

}  // namespace

const QString& olderMediaSql() {
    static const QString sql = kMediaColumns + kMediaTypeStretch +
                               QStringLiteral("JULIANDAY(created_at) <= ?3 AND (JULIANDAY(created_at), rowid) < (?3, ?4) "
                                              "ORDER BY JULIANDAY(created_at) DESC, rowid DESC LIMIT ?5");
    return sql;
}

const QString& newerMediaSql() {
    static const QString sql = kMediaColumns + kMediaTypeStretch +
                               QStringLiteral("JULIANDAY(created_at) >= ?3 AND (JULIANDAY(created_at), rowid) > (?3, ?4) "
                                              "ORDER BY JULIANDAY(created_at) ASC, rowid ASC LIMIT ?5");
    return sql;
}

std::optional<MediaWindow> mediaWindowAround(sqlite::Connection& c, const QString& chatId, const QStringList& types,
                                             const QString& messageId, int each) {
    std::vector<PlacedMedia> target;
    {
        // A row without a readable time has no place to seek from, so it is left out here and the
        // caller gets none.
        static const QString sql = kMediaColumns + QStringLiteral(" WHERE id = ?1 AND conversation_id = ?2 AND is_deleted = 0 AND "
                                                             "JULIANDAY(created_at) IS NOT NULL");
        auto st = c.prepared(sql);
        st->bindText(1, messageId);
        st->bindText(2, chatId);
        while (st->step()) readPlacedMedia(*st, target);
    }
    if (target.empty() || !types.contains(target.front().message.type)) return std::nullopt;
    const InstantPlace place = target.front().place;
    MediaWindow w;
    // Both ends start at the row's own place, so a side with nothing beyond it keeps that place as
    // its end.
    w.oldest = w.newest = place;
    w.rows.push_back(std::move(target.front().message));
    fillMediaSide(w, readMediaBeyond(c, chatId, types, place, each + 1, false), each, false);
    fillMediaSide(w, readMediaBeyond(c, chatId, types, place, each + 1, true), each, true);
    return w;
}

MediaWindow mediaWindowBeyond(sqlite::Connection& c, const QString& chatId, const QStringList& types,
                              const InstantPlace& edge, int count, bool newer) {
    MediaWindow w;
    // An empty read leaves both ends on the edge, and the side walked away from is marked as going
    // on without a read.
    w.oldest = w.newest = edge;
    (newer ? w.hasOlder : w.hasNewer) = true;
    fillMediaSide(w, readMediaBeyond(c, chatId, types, edge, count + 1, newer), count, newer);
    return w;
}

qint64 mediaWindowRowsRead() { return mediaRowsRead; }

}  // namespace velm::chat
