/*
 * Keeps WAL copying out of most commits: SQLite calls a hook after each commit with the WAL's
 * size, which decides between doing nothing, waking a background thread and checkpointing on the
 * spot. The thread starts at the first request and keeps one connection of its own. Requests and
 * results pass through flags under one mutex. Detach the writer before this object goes, since the
 * hook holds a bare pointer to it.
 */
#include "velm_chat/database/wal_checkpointer.h"

#include <sqlite3.h>

namespace velm::chat::sqlite {

// With the defaults, 1000 pages wake the thread and 1000 * 8 = 8000 make the writer checkpoint
// inline.
WalCheckpointer::WalCheckpointer(QString databasePath, int thresholdPages)
    : path_(std::move(databasePath)), thresholdPages_(thresholdPages), inlinePages_(thresholdPages * kInlineFactor) {}

WalCheckpointer::~WalCheckpointer() {
    {
        // Set under the mutex, or the thread could test the flag, miss the wake-up and leave the
        // join waiting.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::attach(sqlite3* writer) { sqlite3_wal_hook(writer, &WalCheckpointer::onCommit, this); }

void WalCheckpointer::detach(sqlite3* writer) { sqlite3_wal_hook(writer, nullptr, nullptr); }

int WalCheckpointer::onCommit(void* self, sqlite3* writer, const char* schema, int walPages) {
    static_cast<WalCheckpointer*>(self)->committed(writer, schema, walPages);
    return SQLITE_OK;
}

void WalCheckpointer::committed(sqlite3* writer, const char* schema, int walPages) {
    if (walPages < thresholdPages_) return;
    if (walPages >= inlinePages_) {
        // Busy (the thread is at it) is fine: the WAL is being copied already.
        if (sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
            ++inline_;
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // A flag, not a queue: however many commits ask during a checkpoint, one more pass
        // follows.
        asked_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void WalCheckpointer::run() {
    sqlite3* db = nullptr;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || asked_; });
        if (stopping_) break;
        asked_ = false;
        running_ = true;
        // Unlocked while copying, so a commit that asks meanwhile does not wait for the disk.
        lock.unlock();
        if (!db) {
            const QByteArray utf8 = path_.toUtf8();
            // A connection meets the WAL at its first read: until then a checkpoint does nothing.
            if (sqlite3_open_v2(utf8.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
                sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
                // A failed open can still leave a handle to close; the null makes the next request
                // try again.
                sqlite3_close(db);
                db = nullptr;
            }
        }
        const int rc =
            db ? sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) : SQLITE_CANTOPEN;
        lock.lock();
        running_ = false;
        ++(rc == SQLITE_OK ? done_ : failed_);
        idle_.notify_all();
    }
    lock.unlock();
    if (db) sqlite3_close(db);
    lock.lock();
    running_ = false;
    idle_.notify_all();
}

void WalCheckpointer::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return stopping_ || (!asked_ && !running_) || !thread_.joinable(); });
}

int WalCheckpointer::checkpointsDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

int WalCheckpointer::checkpointsFailed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

int WalCheckpointer::inlineCheckpoints() const { return inline_; }

}  // namespace velm::chat::sqlite
