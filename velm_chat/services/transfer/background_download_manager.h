#pragma once

#include <qcoro/qcorotask.h>

#include <atomic>

namespace velm::chat {

class AccountId;

// The start-up upkeep of background downloads. The platform transfer service is not on this
// machine; what needs only the chat database and the files is done here.
class BackgroundDownloadManager {
public:
    virtual ~BackgroundDownloadManager() = default;

    // Readies the shared instance once; a second call only warns.
    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_.load(); }

    // Reconciles the rows of unfinished downloads with the platform's transfer tasks.
    virtual QCoro::Task<> restoreInProgressDownloads(AccountId account);
    // Marks completed the failed downloads whose file is on disk after all.
    virtual QCoro::Task<> recoverFalselyFailedDownloads();
    // Deletes the encrypted temporary files that no unfinished download owns.
    virtual QCoro::Task<> sweepOrphanedTempDownloads();

    // The shared instance; the default unless another is installed (not owned).
    static BackgroundDownloadManager& instance();
    static void install(BackgroundDownloadManager* manager);

private:
    std::atomic<bool> initialized_{false};
};

}  // namespace velm::chat
