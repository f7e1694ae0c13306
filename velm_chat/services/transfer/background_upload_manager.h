#pragma once

#include <qcoro/qcorotask.h>

#include <atomic>

namespace velm::chat {

class AccountId;

// The start-up upkeep of background uploads.
class BackgroundUploadManager {
public:
    virtual ~BackgroundUploadManager() = default;

    // Readies the shared instance once; a second call only warns.
    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_.load(); }

    // Reconciles the rows of unfinished uploads with the platform's transfer tasks.
    virtual QCoro::Task<> restoreInProgressUploads(AccountId account);

    // The shared instance; the default unless another is installed (not owned).
    static BackgroundUploadManager& instance();
    static void install(BackgroundUploadManager* manager);

private:
    std::atomic<bool> initialized_{false};
};

}  // namespace velm::chat
