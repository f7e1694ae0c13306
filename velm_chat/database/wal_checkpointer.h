#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

namespace velm::chat::sqlite {

// Copies the pages a WAL file collects back into its database on a thread of its own, so
// the writing thread's commits do not stop for it: SQLite's automatic checkpoint runs
// inside whichever commit crosses its threshold, on the writer's thread. Attached to a
// connection, it takes that automatic checkpoint's place.
//
// Should the thread fall behind or fail (the file cannot be opened from it, say), the
// writer checkpoints inline once the WAL holds `inlinePages`, so the WAL stays bounded.
class WalCheckpointer {
public:
    static constexpr int kThresholdPages = 1000;  // SQLite's own automatic threshold
    static constexpr int kInlineFactor = 8;

    explicit WalCheckpointer(QString databasePath, int thresholdPages = kThresholdPages);
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;
    // Waits for a checkpoint under way, then closes the thread's connection.
    ~WalCheckpointer();

    // Takes over the writer's automatic checkpoint; detach before the writer closes.
    void attach(sqlite3* writer);
    void detach(sqlite3* writer);

    // Until no checkpoint is asked for or under way. For tests and diagnostics.
    void waitIdle();
    int checkpointsDone() const;
    int checkpointsFailed() const;
    int inlineCheckpoints() const;

private:
    static int onCommit(void* self, sqlite3* writer, const char* schema, int walPages);
    void committed(sqlite3* writer, const char* schema, int walPages);
    void run();

    const QString path_;
    const int thresholdPages_;
    const int inlinePages_;
    // Shared between the writer's thread (asking) and the checkpoint thread (serving).
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool asked_ = false;
    bool running_ = false;
    bool stopping_ = false;
    int done_ = 0;
    int failed_ = 0;
    int inline_ = 0;  // the writer's thread only
    std::thread thread_;
};

}  // namespace velm::chat::sqlite
