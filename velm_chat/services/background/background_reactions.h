#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class RowDecryption;
struct Message;

// A reaction row met by the background ingest: applied to the message it names, never
// stored as a message of its own.
namespace background_reactions {

struct ReactionRow {
    QJsonObject row;
    QString id;
    // The server's conversation (decryption) and the local chat its rows are stored in.
    QString conversationId;
    QString chatId;
    QString userId;
    QString reactorId;
    QString content;
    bool encrypted = false;
    std::optional<QString> ciphertext;
    std::optional<QJsonObject> metadata;
    std::optional<qint64> epoch;
};

// Decrypts the emoji, applies it to the stored parent of the same conversation (or queues it
// until the parent is stored), updates the chat preview and acknowledges the row. Answers
// the notification entry only for a new reaction of someone else to one of the user's own
// messages.
QCoro::Task<std::optional<QJsonObject>> processReaction(ReactionRow reaction, RowDecryption* decryption);

QString bgReactionSnippet(const Message& parent);
// The chat-list line of the reaction; none for an empty emoji.
std::optional<QString> previewText(bool group, bool reactorIsUser, const QString& emoji, const Message& parent);

}  // namespace background_reactions

}  // namespace velm::chat
