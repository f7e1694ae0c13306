#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat::block_request {

// Blocks the user for messages and calls through the backend's set_block. False without a
// signed-in user, for oneself and on any failure (logged); never throws.
QCoro::Task<bool> blockUser(QString userId);

// Ends the user's active block of that user (its row gets unblocked_at). False without a
// signed-in user and on any failure (logged); never throws.
QCoro::Task<bool> unblockUser(QString userId);

}  // namespace velm::chat::block_request
