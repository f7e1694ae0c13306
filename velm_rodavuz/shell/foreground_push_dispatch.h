#pragma once

#include "velm_rodavuz/services/app_lifecycle.h"

#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
struct PushMessage;
}

namespace velm::app {

class ShellServices;
class UserMessageService;

// What a push that arrives while the program runs reads of the root state.
struct ForegroundPushHost {
    std::function<AppLifecycleState()> lifecycleState;
    // When the program last went to the background; none while it is in front.
    std::function<std::optional<qint64>()> backgroundedAtMicros;
    // The signed-in account's message service; null before its start.
    std::function<std::shared_ptr<UserMessageService>()> messageService;
    std::function<bool()> isAuthenticated;
    ShellServices* services = nullptr;
};

// The root state's handling of data pushes received in the foreground: a wake-up runs the
// catch-up sync (throttled while the window is in front, whose realtime channel has most
// likely brought the message already), a social event refreshes the friendships and posts
// its banner, a call invite goes to the call engine.
class ForegroundPushDispatch {
public:
    static constexpr qint64 kInFrontSyncIntervalMs = 15000;

    explicit ForegroundPushDispatch(ForegroundPushHost host);
    ~ForegroundPushDispatch();

    void dispatch(const chat::PushMessage& message);

private:
    QCoro::Task<> processWakeSignal();

    ForegroundPushHost host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
