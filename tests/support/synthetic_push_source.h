#pragma once

#include "velm_chat/services/background/push_source.h"

#include <QJsonObject>

namespace velm::test {

// A push source the test feeds, as a phone's push plug-in would.
class SyntheticPushSource final : public chat::PushSource {
public:
    void setBackgroundMessageHandler(Handler handler) override { handler_ = std::move(handler); }
    void setForegroundMessageHandler(Handler handler) override { foreground_ = std::move(handler); }
    void push(QJsonObject data) {
        chat::PushMessage message;
        message.data = std::move(data);
        handler_(std::move(message));
    }
    // As the plug-in delivers a push to the program in front.
    void pushToForeground(QJsonObject data) {
        chat::PushMessage message;
        message.data = std::move(data);
        if (foreground_) foreground_(std::move(message));
    }

private:
    Handler handler_;
    Handler foreground_;
};

}  // namespace velm::test
