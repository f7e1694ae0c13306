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

// Why an own message's upload failed, in words for the user (a refusal before the upload,
// an interruption, a lost key); empty when it did not fail or its text is only for the log.
QString uploadFailureReason(const chat::Message& message, bool isMe);

// Why an own message that failed could not go: the sealing's reason kept on the row (a
// friend without a key), else its upload's; empty when there is nothing for the user.
QString sendFailureReason(const chat::Message& message, bool isMe);

}  // namespace velm::app
