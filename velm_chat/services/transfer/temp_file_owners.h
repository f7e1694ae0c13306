#pragma once

#include <QString>
#include <QStringList>

namespace velm::chat::temp_file_owners {

// Whether a temporary transfer file of the message is still wanted by any account on this
// device: the chat database of the installed session, or of another account, holds the
// message with one of the given values in the status column. The temporary folders are
// shared by every account, so a sweep asks each account's own database. Another account's
// database is only read; one that cannot be read counts as wanting the file. Throws
// NoChatSession without an installed session.
bool isWantedByAnyAccount(const QString& messageId, const QString& statusColumn, const QStringList& statuses);

}  // namespace velm::chat::temp_file_owners
