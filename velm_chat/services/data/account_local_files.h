#pragma once

#include "velm_chat/database/account_id.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What a deleted account leaves on this device besides its keys: the media files its
// messages name, its chat database with the database's side files, and the preference keys
// that carry its id. Each step goes on past a failure and answers what it could not remove.
class AccountLocalFiles {
public:
    // While the account's session is open: the media files the messages name, only those in
    // the application's own media and temporary folders (a received row names any path).
    static QCoro::Task<QStringList> removeMediaFiles();
    // Closes the account's session when it is still open, then deletes "velm_chat_<id>.db"
    // and its "-wal", "-shm" and "-journal" files, the account's whole media folder
    // ("accounts/<id>/") and temporary folder, and every preference key holding the id.
    static QCoro::Task<QStringList> removeAccountFiles(AccountId account);
};

}  // namespace velm::chat
