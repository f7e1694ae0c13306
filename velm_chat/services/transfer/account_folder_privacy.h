#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;

// Files an account's folders held before their writers made them private (received and
// sent media, thumbnails, video stills, caches, left at the default mode) are tightened once
// per account: folders 0700, files 0600.
namespace AccountFolderPrivacy {
// Walks the account's media folder and its temporary folder on a worker and sets
// "account_files_private_v1_" + owner id when done. Answers how many modes it changed; never
// throws (a failure is logged and the pass runs again at the next session).
QCoro::Task<int> tightenOnce(std::shared_ptr<ChatSession> session);
}  // namespace AccountFolderPrivacy

}  // namespace velm::chat
