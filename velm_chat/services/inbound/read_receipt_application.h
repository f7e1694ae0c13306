#pragma once

#include "velm_chat/services/session/signed_in_user.h"

#include <QJsonObject>

namespace velm::chat {

class DatabaseService;

// Applies a "read" broadcast of the receipts inbox: the user's own "sent" or "delivered"
// messages among its ids become read. Only a reader who belongs to the chat counts: its
// direct peer, or a stored member of the group. Bypasses the status gate and sends nothing
// back; errors are logged.
class ReadReceiptApplication {
public:
    static constexpr int kMaxIds = 200;
    static constexpr qint64 kMaxAgeSeconds = 2592000;

    ReadReceiptApplication(DatabaseService& data, SignedInUserSource signedInUser)
        : data_(data), signedInUser_(std::move(signedInUser)) {}

    // The number of messages it changed.
    int apply(const QJsonObject& broadcast);

private:
    bool readerBelongsToChat(const QString& conversationId, const QString& readerId);

    DatabaseService& data_;
    SignedInUserSource signedInUser_;
};

}  // namespace velm::chat
