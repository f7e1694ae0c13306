/*
 * Builds the schema of the outgoing_ack_queue table from the header's column list.
 */
#include "velm_chat/database/tables/outgoing_ack_queue_table.h"

namespace velm::chat {

VELM_DB_DEFINE_SCHEMA(OutgoingAck, VELM_OUTGOING_ACK_QUEUE_COLUMNS, "outgoing_ack_queue", "", QStringLiteral("id"))

}  // namespace velm::chat
