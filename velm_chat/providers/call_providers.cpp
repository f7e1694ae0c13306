#include "velm_chat/providers/call_providers.h"

#include "core/completer.h"
#include "core/thread_context.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/call/call_signaling_service.h"

#include <stdexcept>

namespace velm::chat {

struct CallServiceHolder::Creation {
    core::Completer<CallService*> done;
};

namespace {

struct HolderSlot {
    CallServiceHolder holder;
};

}  // namespace

CallToggles& CallToggles::instance() { return core::ThreadContext::local<CallToggles>(); }

void CallToggles::setMuted(bool on) {
    if (muted_ == on) return;
    muted_ = on;
    Q_EMIT changed();
}

void CallToggles::setSpeakerOn(bool on) {
    if (speakerOn_ == on) return;
    speakerOn_ = on;
    Q_EMIT changed();
}

void CallToggles::reset() {
    setMuted(false);
    setSpeakerOn(false);
}

CallServiceHolder::CallServiceHolder() = default;
CallServiceHolder::~CallServiceHolder() = default;

CallServiceHolder& CallServiceHolder::instance() { return core::ThreadContext::local<HolderSlot>().holder; }

QCoro::Task<CallService*> CallServiceHolder::initializeGlobalCallService(Factory factory) {
    if (engine_) co_return engine_.get();
    if (auto creation = inFlight_) co_return co_await creation->done.wait();
    auto creation = std::make_shared<Creation>();
    inFlight_ = creation;
    const int generation = generation_;
    Parts parts = factory();
    try {
        co_await parts.engine->initialize();
    } catch (...) {
        const auto error = std::current_exception();
        if (inFlight_ == creation) inFlight_.reset();
        creation->done.fail(error);
        std::rethrow_exception(error);
    }
    if (generation != generation_) {
        // Signed out while the engine started: it belongs to nobody.
        co_await parts.engine->dispose();
        creation->done.fail(std::make_exception_ptr(std::logic_error("CALL: signed out while the call service started")));
        throw std::logic_error("CALL: signed out while the call service started");
    }
    inFlight_.reset();
    signaling_ = std::move(parts.signaling);
    engine_ = std::move(parts.engine);
    creation->done.complete(engine_.get());
    Q_EMIT events_.engineChanged(engine_.get());
    co_return engine_.get();
}

CallService& CallServiceHolder::callService() const {
    if (!engine_) throw std::logic_error(kNotInitialized);
    return *engine_;
}

QCoro::Task<> CallServiceHolder::disposeGlobalCallService() {
    ++generation_;
    inFlight_.reset();
    std::unique_ptr<CallSignalingService> signaling = std::move(signaling_);
    std::unique_ptr<CallService> engine = std::move(engine_);  // goes before its signalling
    if (engine) Q_EMIT events_.engineChanged(nullptr);
    CallToggles::instance().reset();
    if (engine) co_await engine->dispose();
}

}  // namespace velm::chat
