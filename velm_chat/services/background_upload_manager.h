#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Runs media uploads through the platform's background transfer service.
class BackgroundUploadManager {
public:
    // The shared instance of this thread context.
    static BackgroundUploadManager& instance();

    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_; }

private:
    bool initialized_ = false;
};

}  // namespace velm::chat
