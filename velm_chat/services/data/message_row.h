#pragma once

#include "velm_chat/database/filter.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QString>

namespace velm::chat {

// The per-row writes of the data service: one row of "messages" by id.
namespace message_row {

Filter byId(const QString& id);
// One UPDATE of the present columns on the current session's database; the rows changed
// (0 for an id without a row). Throws NoChatSession without a session.
qint64 update(const QString& id, const MessagesCompanion& change);

}  // namespace message_row
}  // namespace velm::chat
