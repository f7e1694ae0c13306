#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
}

// The delivery acknowledgement of what a wake-up stored: one status call for the batch.
namespace velm::chat::background_acks {

// Stored rows as "delivered" (here too), undecryptable ones ("decryption_failed": true) as
// "decryption_failed", held back in the account's deferred queue while this device is not
// on the account's published key, all under the session the wake-up's batch took at its
// start. Never throws.
QCoro::Task<> sendBatchAcknowledgments(std::shared_ptr<ChatSession> session, QString userId,
                                       QList<QJsonObject> results);

// True when this device's identity state for the user is set and not "matched".
bool identityStateBlocksDecryptionReports(const QString& userId);

}  // namespace velm::chat::background_acks
