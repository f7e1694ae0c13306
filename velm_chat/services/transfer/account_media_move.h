#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;
class ChatSession;

// Media of every account on this machine once lay together in the support folder's media
// folders, named by message id alone; each account's now lie in its own media folder
// (MediaPathResolver), and so do its caches (avatars, link previews, outside stickers and
// GIFs, custom stickers) and the avatar cache's records in the preferences (under the
// account's id). The move runs once per account, at its first session after the upgrade.
// Stored media paths need no rewrite: a relative one resolves under the account's folder, a
// stale absolute one is re-rooted there by its media folder; the custom stickers' rows are
// pointed at the account's folder.
namespace AccountMediaMove {
// Hard-links (copies where links fail) every shared file the session's database names, and
// the encrypted work files of its uploads, to the same place below the account's folder;
// a file two accounts name reaches both. The caches' files go to every account, the custom
// stickers by its rows, the avatar records to every account that has none of its own. The
// shared folders (and the device-wide records) are removed once every account database on
// this machine has been moved, and never while the legacy database (a backup whose rows
// name them) is there. The shared voice recordings (made there until recordings went to the
// account's folder) go by the account's voice drafts and rows, its drafts pointed at its own
// copy; they are removed once every account has taken its own, but for one a voice draft of
// any account still names. Answers the files brought over. Never throws: a failure is logged
// and the move runs again at the next session.
QCoro::Task<int> run(std::shared_ptr<ChatSession> session);
// "media_per_account_v1_" + owner id: set once the account's move is done.
bool isMoved(const AccountId& account);
// "caches_per_account_v1_" + owner id: set once the account's caches are moved.
bool areCachesMoved(const AccountId& account);
}  // namespace AccountMediaMove

}  // namespace velm::chat
