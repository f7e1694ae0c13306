#include "velm_chat/database/chat_list_query.h"

#include "core/chunked_list.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/written_rows.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>

#include <sqlite3.h>
#include <sys/stat.h>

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

// The texts that most rows of a list hold alike (the type, the status, the owner as the last
// sender, the empty settings and lists): a whole read keeps one copy of each value.
class RepeatedTexts {
public:
    void share(Chat& row) {
        share(row.type);
        share(row.lastMessageStatus);
        share(row.lastMessageSenderId);
        share(row.notificationSettings);
        share(row.adminIds);
        share(row.permissions);
    }

private:
    void share(QString& text) {
        const auto seen = seen_.constFind(text);
        if (seen == seen_.cend()) {
            seen_.insert(text);
        } else {
            text = *seen;
        }
    }
    void share(std::optional<QString>& text) {
        if (text) share(*text);
    }
    QSet<QString> seen_;
};

// The whole list from the statement, its rows' repeated texts shared.
void readWholeList(sqlite::Statement& st, std::vector<core::SharedRows<Chat>::Row>& rows, std::vector<Key>& keys) {
    RepeatedTexts texts;
    while (st.step()) {
        auto row = std::make_shared<Chat>();
        readEntry(st, *row, keys.emplace_back());
        texts.share(*row);
        rows.push_back(std::move(row));
    }
}

// The file a path names now (replaced under the same name, it is another one).
struct ListFileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ListFileId&) const = default;
};

std::optional<ListFileId> listFileIdOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return ListFileId{st.st_dev, st.st_ino};
}

qint64 readerDataVersion(sqlite::Connection& connection) {
    auto st = connection.prepared(QStringLiteral("PRAGMA data_version"));
    return st->step() ? sqlite3_column_int64(st->handle(), 0) : -1;
}

// One read ahead of the list. Its connection and rows are the worker's until the worker has
// finished; the thread that takes them waits for that first, so no two threads use them at
// once.
struct ListReadAhead {
    QString path;
    std::unique_ptr<sqlite::Connection> reader;
    std::vector<core::SharedRows<Chat>::Row> rows;
    std::vector<Key> keys;
    std::optional<ListFileId> file;
    qint64 dataVersion = -1;
    bool read = false;
    std::unique_ptr<QThread> worker;

    ~ListReadAhead() {
        if (worker) worker->wait();
    }

    // On the worker: the list in one read transaction, and the file's version under it.
    void run() {
        try {
            file = listFileIdOf(path);
            if (!file) return;
            reader = std::make_unique<sqlite::Connection>(path, sqlite::OpenMode::readOnly);
            reader->exec(QStringLiteral("BEGIN"));
            readWholeList(*reader->prepared(kListSql), rows, keys);
            dataVersion = readerDataVersion(*reader);
            reader->exec(QStringLiteral("COMMIT"));
            // Its pages are read again by the account's own connection if ever needed.
            sqlite3_db_release_memory(reader->handle());
            read = listFileIdOf(path) == file;
        } catch (...) {
            read = false;
        }
    }

    // On the taking thread, once the worker has finished: whether the rows read stand as the
    // file reads now on `connection`.
    bool current(sqlite::Connection& connection) {
        worker->wait();
        if (!read || connection.inTransaction() || listFileIdOf(connection.path()) != file) return false;
        try {
            // Another connection's commit since (the account's own included) moves the version.
            return readerDataVersion(*reader) == dataVersion;
        } catch (...) {
            return false;
        }
    }
};

struct ListReadAheadSlot {
    std::unique_ptr<ListReadAhead> ahead;
};

// The rows read ahead for this list's connection, if they are current; taken or not, the
// read ahead goes.
bool takeReadAhead(sqlite::Connection& connection, std::vector<core::SharedRows<Chat>::Row>& rows,
                   std::vector<Key>& keys) {
    std::unique_ptr<ListReadAhead> ahead = std::move(core::ThreadContext::local<ListReadAheadSlot>().ahead);
    if (!ahead || !ahead->current(connection)) return false;
    rows = std::move(ahead->rows);
    keys = std::move(ahead->keys);
    return true;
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
        sqlite::Connection& connection = d.connection();
        std::vector<core::SharedRows<Chat>::Row> rows;
        if (!takeReadAhead(connection, rows, keysOut)) {
            keysOut.clear();
            readWholeList(*connection.prepared(kListSql), rows, keysOut);
            rowsRead += qint64(rows.size());
        }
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

void readChatListAhead(const AccountId& account) {
    if (!isCanonicalUuid(account.owner())) return;
    auto ahead = std::make_unique<ListReadAhead>();
    ahead->path = platform::AppFolders::instance().applicationSupport() + QLatin1Char('/') + chatDatabaseFileName(account);
    ListReadAhead* running = ahead.get();
    ahead->worker.reset(QThread::create([running] { running->run(); }));
    ahead->worker->setObjectName(QStringLiteral("list ahead"));
    ahead->worker->start();
    // One at a time: a second read ahead replaces the first (waiting for it to finish).
    core::ThreadContext::local<ListReadAheadSlot>().ahead = std::move(ahead);
}

void awaitChatListReadAhead() {
    if (const auto& ahead = core::ThreadContext::local<ListReadAheadSlot>().ahead) ahead->worker->wait();
}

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
