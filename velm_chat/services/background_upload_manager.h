#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;

// The start-up upkeep of background uploads.
class BackgroundUploadManager {
public:
    virtual ~BackgroundUploadManager() = default;

    // Reconciles the rows of unfinished uploads with the platform's transfer tasks.
    virtual QCoro::Task<> restoreInProgressUploads(AccountId account);

    // The shared instance; the default unless another is installed (not owned).
    static BackgroundUploadManager& instance();
    static void install(BackgroundUploadManager* manager);
};

}  // namespace velm::chat
