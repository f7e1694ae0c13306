#pragma once

#include "velm_chat/services/background/push_message.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace velm::chat {

class PushSource;
struct BackgroundServices;

// The push context: a thread of its own (its log label and thread name "bg") with its own
// backend client and chat session, sharing nothing with the window's context but the
// preferences, the secure store and the database files. The thread starts with the first
// push; each push runs the background handler there.
class BackgroundPushContext {
public:
    explicit BackgroundPushContext(std::shared_ptr<BackgroundServices> services);
    // Ends the thread after its chat session and backend client are released.
    ~BackgroundPushContext();
    BackgroundPushContext(const BackgroundPushContext&) = delete;
    BackgroundPushContext& operator=(const BackgroundPushContext&) = delete;

    // Becomes the source's background handler (the entry point's registration).
    void attach(PushSource& source);
    // Hands a push to the context; any thread may call it.
    void deliver(PushMessage message);
    // Pushes whose handler has ended.
    int handledCount() const { return handled_->load(); }
    bool started() const { return thread_ != nullptr; }

private:
    void ensureStarted();

    std::shared_ptr<BackgroundServices> services_;
    std::shared_ptr<std::atomic<int>> handled_ = std::make_shared<std::atomic<int>>(0);
    QThread* thread_ = nullptr;
    QObject* receiver_ = nullptr;
    std::mutex startMutex_;
};

}  // namespace velm::chat
