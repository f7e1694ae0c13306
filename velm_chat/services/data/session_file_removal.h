#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;
class MessageDeletion;

// Deletes the file of a stored path in the session's account's folders
// (MessageDeletion::deletePhysicalFile); nothing once that session has ended: the path would
// resolve into the next account's folders, where a chat both accounts hold keeps its files
// under the same names. Never fails.
QCoro::Task<> deleteFileOfSession(MessageDeletion* deletion, std::shared_ptr<ChatSession> session, QString storedPath);

}  // namespace velm::chat
