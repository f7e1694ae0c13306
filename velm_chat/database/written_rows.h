#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace velm::chat {

class ChatDatabase;
namespace sqlite {
class Statement;
}

// The rows of one table written on a chat database's connection since the last look, as
// SQLite's update hook names them, so a live list can read those rows alone instead of its
// whole result. It says when a change went past the hook (another connection's, a delete
// that empties a table at once) or too many rows were written: then only a whole read is
// right. The hook only names rows; live queries are still told by the write layer.
class WrittenRows {
public:
    // Past this many written rows (by default) one read of the whole list is the cheaper way.
    static constexpr qsizetype kMostRowsReadAlone = 64;

    WrittenRows(std::weak_ptr<ChatDatabase> db, QByteArray table, qsizetype mostRows = kMostRowsReadAlone);
    ~WrittenRows();
    WrittenRows(const WrittenRows&) = delete;
    WrittenRows& operator=(const WrittenRows&) = delete;

    // Where the connection stands now; true when every change since the last stand is one
    // the hook named (and so is among rowids() when it touched this table).
    bool standAndCheck(ChatDatabase& d);
    // The rows named since the last clear(); tooMany() when they were too many to keep.
    const QSet<qint64>& rowids() const { return written_; }
    bool tooMany() const { return tooMany_; }
    void clear();
    // Reads each named row alone by `sql`, its rowid bound as the one parameter: `each` is
    // given the statement on the row, or none when the row is gone. Each adds one to `read`.
    void readEach(ChatDatabase& d, const QString& sql, qint64& read,
                  const std::function<void(qint64 rowid, sqlite::Statement* row)>& each) const;

    // Called by the hook.
    const QByteArray& table() const { return table_; }
    void noteRow(qint64 rowid);

private:
    void follow(sqlite3* connection);
    void unfollow();

    std::weak_ptr<ChatDatabase> db_;
    QByteArray table_;
    sqlite3* followed_ = nullptr;
    // What the connection stood at when the list was last brought up to date.
    qint64 dataVersion_ = -1;
    qint64 totalChanges_ = 0;
    qint64 rowChanges_ = 0;
    qsizetype mostRows_;
    QSet<qint64> written_;
    bool tooMany_ = false;
};

// Where a row of a followed list stands among rows of equal leading keys: by an instant,
// the newest first (NULL, a text JULIANDAY cannot read, last), then by rowid, the later
// first. A followed list's statement ends with the two columns "rowid, JULIANDAY(...)".
struct InstantPlace {
    bool dated = false;
    double instant = 0;
    qint64 rowid = 0;
    bool operator==(const InstantPlace&) const = default;

    // The statement's current row's last two columns.
    static InstantPlace ofRow(sqlite3_stmt* st);
    bool before(const InstantPlace& other) const {
        if (dated != other.dated) return dated;
        if (dated && instant != other.instant) return instant > other.instant;
        return rowid > other.rowid;
    }
};

}  // namespace velm::chat
