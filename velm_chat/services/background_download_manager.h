#pragma once

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Runs media downloads through the platform's background transfer service.
class BackgroundDownloadManager {
public:
    // The shared instance of this thread context.
    static BackgroundDownloadManager& instance();

    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_; }

private:
    bool initialized_ = false;
};

}  // namespace velm::chat
