#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class RowDecryption;
struct BackgroundServices;

// The rows of one conversation a wake-up fetched, stored in the push context's chat database:
// the chat and its people, each new row decrypted and stored once, edits applied, reactions
// handed on; then the media downloads, the notifications and one acknowledgement.
namespace background_ingest {

struct Wake {
    QString senderId;
    QString senderLabel;
    bool editedRead = false;
};

// Fails with "No authenticated user found" when the backend client holds no user, and
// with the failure of a row that breaks the batch (nothing is notified or acknowledged
// then). Stops, failing, when the context's account or session changed under it.
QCoro::Task<> processConversations(QList<QJsonObject> conversations, Wake wake,
                                   std::shared_ptr<const BackgroundServices> services);

// The people of a conversation: participants with their display name (else their user
// name); a placeholder only for a sender with no stored row. Answers (members, placeholders).
std::pair<int, int> saveParticipants(const QJsonArray& participants, const QList<QJsonObject>& rows,
                                     const QString& userId);

// One row of the server's conversation, decrypted with its id and stored in the local chat
// chatId (the pair's chat for a second direct conversation of a pair); none when nothing
// further is to be done.
QCoro::Task<std::optional<QJsonObject>> processMessage(QString conversationId, QString chatId, QString userId,
                                                       std::shared_ptr<RowDecryption> decryption, bool isEditUpdate,
                                                       bool isNew, QJsonObject row);

// A "ciphertext:iv:tag" file name decrypted with the pairwise key; any other name, and a
// name that does not decrypt, as it is.
QCoro::Task<QString> decryptFilename(QString conversationId, QString userId, QString name, QString senderId,
                                     std::shared_ptr<RowDecryption> decryption);

// The failed-insert queue of the account (the foreground's drain reads it).
QString bgFailedInsertsKey(const QString& userId);

}  // namespace background_ingest

}  // namespace velm::chat
