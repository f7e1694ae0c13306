/*
 * Places an outgoing call in the background: place refuses when there is no engine or a call is
 * held, otherwise it starts run, which finds the conversation, calls the engine and settles the
 * placement completer. The call screen is pushed from the engine's local-ready callback and is
 * given that same completer, so the result or the error reaches it later. The pushed flag decides
 * who tells a failure: the open screen, or run through a snack bar followed by finished.
 */
#include "velm_rodavuz/screens/calls/call_placement.h"

#include "core/async.h"
#include "velm_chat/providers/call_providers.h"
#include "velm_chat/services/call/call_service.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/calls/call_route.h"
#include "velm_rodavuz/screens/calls/call_screen_texts.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <memory>

namespace velm::app::call_placement {

namespace {

struct Shared {
    CallPlacementRequest request;
    CallPlacement placement = std::make_shared<core::Completer<chat::Call>>();
    bool pushed = false;
};

// Holds the shared state for as long as the call screen is open. If the navigator is already gone
// there is nothing to wait for, and finished is called at once.
QCoro::Task<> finishWhenClosed(std::shared_ptr<Shared> shared, int handle) {
    if (shared->request.navigator) {
        auto waiting = waitUntilClosed(*shared->request.navigator, handle);
        co_await std::move(waiting);
    }
    if (shared->request.finished) shared->request.finished();
}

void pushScreen(const std::shared_ptr<Shared>& shared) {
    // A repeated ready callback opens no second screen. With the navigator gone, pushed stays
    // false, so run still tells a later failure itself.
    if (shared->pushed || !shared->request.navigator) return;
    shared->pushed = true;
    ActiveCallScreen::Input in;
    in.seedPeerId = shared->request.peerId;
    in.seedPeerName = shared->request.peerName;
    in.start = shared->placement;
    const int handle = buildActiveCallRoute(*shared->request.navigator, shared->request.snackBars, std::move(in));
    core::start(finishWhenClosed(shared, handle), QStringLiteral("call screen closed"));
}

// Turns a failed lookup, a timeout included, into a CallException, so that run words it through
// friendlyCallError, whose default branch passes this message on.
QCoro::Task<QString> resolveConversation(std::function<QCoro::Task<QString>()> resolve) {
    std::optional<QString> id;
    QString error;
    try {
        id = co_await core::withTimeout(resolve(), kResolveTimeoutMs);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!id) throw chat::CallException(chat::CallEndReason::unknown, QStringLiteral("Could not create chat: ") + error);
    co_return *id;
}

QCoro::Task<> run(std::shared_ptr<Shared> shared) {
    const CallPlacementRequest& r = shared->request;
    std::optional<QString> sentence;
    try {
        QString conversationId;
        if (r.conversationId && !r.conversationId->isEmpty()) {
            conversationId = *r.conversationId;
        } else if (r.resolveConversation) {
            conversationId = co_await resolveConversation(r.resolveConversation);
        }
        // Fetched again after the wait, because the engine that place checked may have gone during
        // the lookup.
        chat::CallService* engine = chat::CallServiceHolder::instance().engine();
        if (!engine) throw chat::CallException(chat::CallEndReason::unknown, QStringLiteral("Calling service is not ready yet."));
        // Weak, so a callback the engine may keep does not hold the request alive; run's own
        // pointer keeps it valid during startCall.
        std::weak_ptr<Shared> weak = shared;
        std::function<void()> onLocalReady = [weak]() {
            if (auto s = weak.lock()) pushScreen(s);
        };
        const chat::Call call = co_await engine->startCall(conversationId, r.peerId, r.peerName, onLocalReady, r.avatarUrl);
        shared->placement->complete(call);
        co_return;
    } catch (const chat::CallException& e) {
        shared->placement->fail(std::current_exception());
        sentence = call_screen_texts::friendlyCallError(e, r.peerId, r.peerName);
    } catch (...) {
        shared->placement->fail(std::current_exception());
        sentence = QStringLiteral("Could not start call: ") + core::currentExceptionText();
    }
    // Once the call screen is open, it tells the failure itself.
    if (shared->pushed) co_return;
    if (r.snackBars && sentence) r.snackBars->show(*sentence);
    if (r.finished) r.finished();
}

}  // namespace

QCoro::Task<QString> directChatId(QString userId) {
    // The resolution keeps the session it starts under; nothing here runs after its wait.
    auto resolving = chat::DatabaseService::instance().getOrCreateDirectChat(userId);
    const chat::Chat chat = co_await std::move(resolving);
    co_return chat.id;
}

CallPlacementStart place(CallPlacementRequest request) {
    chat::CallService* engine = chat::CallServiceHolder::instance().engine();
    if (!engine) {
        if (request.snackBars) request.snackBars->show(QStringLiteral("Calling service is not ready yet."), 4000);
        return CallPlacementStart::notReady;
    }
    if (engine->currentCall()) {
        if (request.snackBars) request.snackBars->show(QStringLiteral("You're already on a call."), 4000);
        return CallPlacementStart::alreadyOnCall;
    }
    chat::CallToggles::instance().reset();
    auto shared = std::make_shared<Shared>();
    // Moved only now, since the refusals above still need the request's snack bars.
    shared->request = std::move(request);
    core::start(run(shared), QStringLiteral("call placement"));
    return CallPlacementStart::started;
}

}  // namespace velm::app::call_placement
