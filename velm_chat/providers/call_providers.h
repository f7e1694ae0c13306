#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallService;
class CallSignalingService;

// The signed-in account's call engine with its signalling: made once per sign-in and
// disposed at sign-out, so the next account gets a fresh engine on its own inbox.
class CallServiceHolder {
public:
    struct Parts {
        std::unique_ptr<CallSignalingService> signaling;
        std::unique_ptr<CallService> engine;
    };
    using Factory = std::function<Parts()>;

    static constexpr const char* kNotInitialized =
        "CallService not initialized. Call initializeGlobalCallService() after sign-in before reading callServiceProvider.";

    CallServiceHolder();
    ~CallServiceHolder();

    // This thread's holder.
    static CallServiceHolder& instance();

    // The engine when it exists, else the creation in flight, else a new one from the
    // factory, initialised; a failed creation is forgotten so that the next call tries again.
    QCoro::Task<CallService*> initializeGlobalCallService(Factory factory);
    // Throws std::logic_error(kNotInitialized) while no engine exists.
    CallService& callService() const;
    bool hasCallService() const { return bool(engine_); }
    // Ends any call, closes the inbox and forgets the engine.
    QCoro::Task<> disposeGlobalCallService();

private:
    struct Creation;
    std::unique_ptr<CallSignalingService> signaling_;
    std::unique_ptr<CallService> engine_;
    std::shared_ptr<Creation> inFlight_;
    int generation_ = 0;
};

}  // namespace velm::chat
