#pragma once

#include <QString>

namespace velm::chat {
struct Message;
}

namespace velm::app {

// What a media bubble of an own message says about its upload.
struct UploadState {
    bool active = false;  // stored, being encrypted or going up
    double progress = 0;  // 0 to 1
    QString text;         // empty when there is nothing to say
};

UploadState uploadStateOf(const chat::Message& message, bool isMe);

}  // namespace velm::app
