#pragma once

#include "velm_chat/services/background/push_message.h"

#include <functional>

namespace velm::chat {

// Where background data pushes come from: the push service's plug-in calls the registered
// handler, from any thread, while the program is not in the foreground.
class PushSource {
public:
    using Handler = std::function<void(PushMessage message)>;
    virtual ~PushSource() = default;
    // Replaces the handler; an empty one stops the delivery.
    virtual void setBackgroundMessageHandler(Handler handler) = 0;
};

// The desktop's source: no push plug-in delivers background data messages here, so the
// handler is kept and never called. A running program gets its messages over realtime.
class DesktopPushSource : public PushSource {
public:
    void setBackgroundMessageHandler(Handler handler) override { handler_ = std::move(handler); }

private:
    Handler handler_;
};

}  // namespace velm::chat
