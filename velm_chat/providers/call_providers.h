#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class CallService;
class CallSignalingService;

// Tells whoever follows calls that the engine came or went: the call screens, the banner
// and the call buttons attach when it comes, however late.
class CallServiceEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // The engine now exists (initialised) or was disposed; null when none remains.
    void engineChanged(velm::chat::CallService* engine);
};

// The call screen's microphone and speaker toggles (isMutedProvider, isSpeakerOnProvider):
// false at rest, set back by whoever starts a call and when a call ends.
class CallToggles : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    static CallToggles& instance();
    bool muted() const { return muted_; }
    bool speakerOn() const { return speakerOn_; }
    void setMuted(bool on);
    void setSpeakerOn(bool on);
    void reset();
Q_SIGNALS:
    void changed();

private:
    bool muted_ = false;
    bool speakerOn_ = false;
};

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
    // The engine when it exists, else null.
    CallService* engine() const { return engine_.get(); }
    CallServiceEvents& events() { return events_; }
    // Ends any call, closes the inbox and forgets the engine.
    QCoro::Task<> disposeGlobalCallService();

private:
    struct Creation;
    std::unique_ptr<CallSignalingService> signaling_;
    std::unique_ptr<CallService> engine_;
    std::shared_ptr<Creation> inFlight_;
    CallServiceEvents events_;
    int generation_ = 0;
};

}  // namespace velm::chat
