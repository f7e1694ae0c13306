#include "velm_chat/database/written_rows.h"

#include "velm_chat/database/chat_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velm::chat {

namespace {

// The followers of one connection's rows, and every row change its hook has seen.
struct Followers {
    std::vector<WrittenRows*> lists;
    qint64 rowChanges = 0;
};

// By connection: a connection belongs to the thread that opened it. Never destroyed: a
// list held by a static object may end after the thread's own objects. Every thread's map
// stays listed, so one of a thread that has ended is kept rather than lost.
using FollowersMap = std::unordered_map<sqlite3*, std::unique_ptr<Followers>>;
FollowersMap& followersByConnection() {
    thread_local FollowersMap* map = [] {
        static std::mutex guard;
        static auto* every = new std::vector<FollowersMap*>;
        auto* own = new FollowersMap;
        const std::lock_guard lock(guard);
        every->push_back(own);
        return own;
    }();
    return *map;
}

void onRowChange(void* context, int, const char*, const char* table, sqlite3_int64 rowid) {
    auto* f = static_cast<Followers*>(context);
    ++f->rowChanges;
    for (WrittenRows* list : f->lists)
        if (std::strcmp(table, list->table().constData()) == 0) list->noteRow(rowid);
}

qint64 dataVersionOf(ChatDatabase& d) {
    auto st = d.connection().prepared(QStringLiteral("PRAGMA data_version"));
    return st->step() ? sqlite3_column_int64(st->handle(), 0) : -1;
}

}  // namespace

WrittenRows::WrittenRows(std::weak_ptr<ChatDatabase> db, QByteArray table, qsizetype mostRows)
    : db_(std::move(db)), table_(std::move(table)), mostRows_(mostRows) {}

WrittenRows::~WrittenRows() { unfollow(); }

void WrittenRows::noteRow(qint64 rowid) {
    if (tooMany_) return;
    written_.insert(rowid);
    if (written_.size() > mostRows_) {
        tooMany_ = true;
        written_.clear();
    }
}

void WrittenRows::clear() {
    written_.clear();
    tooMany_ = false;
}

void WrittenRows::follow(sqlite3* connection) {
    if (followed_ == connection) return;
    unfollow();
    auto& f = followersByConnection()[connection];
    if (!f) f = std::make_unique<Followers>();
    f->lists.push_back(this);
    sqlite3_update_hook(connection, &onRowChange, f.get());
    followed_ = connection;
}

void WrittenRows::unfollow() {
    if (!followed_) return;
    auto it = followersByConnection().find(followed_);
    if (it != followersByConnection().end()) {
        auto& lists = it->second->lists;
        lists.erase(std::remove(lists.begin(), lists.end(), this), lists.end());
        if (lists.empty()) {
            auto d = db_.lock();
            if (d && d->isOpened() && !d->isClosed() && d->connection().handle() == followed_) {
                sqlite3_update_hook(followed_, nullptr, nullptr);
            }
            followersByConnection().erase(it);
        }
    }
    followed_ = nullptr;
}

void WrittenRows::readEach(ChatDatabase& d, const QString& sql, qint64& read,
                           const std::function<void(qint64, sqlite::Statement*)>& each) const {
    auto st = d.connection().prepared(sql);
    for (qint64 rowid : std::as_const(written_)) {
        st->reset();
        st->bindInteger(1, rowid);
        each(rowid, st->step() ? &*st : nullptr);
        ++read;
    }
}

bool WrittenRows::standAndCheck(ChatDatabase& d) {
    sqlite3* connection = d.connection().handle();
    follow(connection);
    // A connection opened anew at a closed one's address starts without the hook: what it
    // wrote since went unseen.
    Followers* f = followersByConnection()[connection].get();
    const bool hooked = sqlite3_update_hook(connection, &onRowChange, f) == f;
    const qint64 version = dataVersionOf(d);
    const qint64 total = sqlite3_total_changes64(connection);
    // Statements count the rows they change; the hook also sees rows changed by cascades,
    // so fewer hooked rows than counted ones means some went unseen.
    const bool followed =
        hooked && version == dataVersion_ && total - totalChanges_ <= f->rowChanges - rowChanges_;
    dataVersion_ = version;
    totalChanges_ = total;
    rowChanges_ = f->rowChanges;
    return followed;
}

InstantPlace InstantPlace::ofRow(sqlite3_stmt* st) {
    const int n = sqlite3_column_count(st);
    InstantPlace place;
    place.rowid = sqlite3_column_int64(st, n - 2);
    place.dated = sqlite3_column_type(st, n - 1) != SQLITE_NULL;
    place.instant = place.dated ? sqlite3_column_double(st, n - 1) : 0;
    return place;
}

}  // namespace velm::chat
