#pragma once

#include "velm_chat/services/background/push_message.h"

#include <functional>

namespace velm::chat {

// Where data pushes come from: the push service's plug-in calls the background handler,
// from any thread, while the program is not in the foreground, and the foreground handler,
// on the main thread, with a push that arrives while it is.
class PushSource {
public:
    using Handler = std::function<void(PushMessage message)>;
    virtual ~PushSource() = default;
    // Each replaces its handler; an empty one stops the delivery.
    virtual void setBackgroundMessageHandler(Handler handler) = 0;
    virtual void setForegroundMessageHandler(Handler handler) = 0;
};

// The desktop's source: no push plug-in delivers data messages here, so the handlers are
// kept and never called. A running program gets its messages over realtime.
class DesktopPushSource : public PushSource {
public:
    void setBackgroundMessageHandler(Handler handler) override { background_ = std::move(handler); }
    void setForegroundMessageHandler(Handler handler) override { foreground_ = std::move(handler); }

private:
    Handler background_;
    Handler foreground_;
};

}  // namespace velm::chat
