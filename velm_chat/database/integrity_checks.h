#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// Full integrity checks (every page read) the chat database openings of this thread have
// run: an opening runs one only before it rewrites stored rows, so an everyday start runs
// none.
qint64 chatDatabaseFullChecks();

class AccountId;

// The full check of the account's file when its opening will need one, run ahead on a
// read-only connection of a worker thread: a start awaits it before its window shows. The
// opening then takes its answer instead of reading every page on its own thread, while the
// file is as it was checked (its size and time, and its journal's). Never fails: a check that
// cannot run leaves the opening to run its own.
QCoro::Task<> checkChatDatabaseAhead(AccountId account);

}  // namespace velm::chat
