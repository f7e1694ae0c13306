#pragma once

#include <QtGlobal>

namespace velm::chat {

// Full integrity checks (every page read) the chat database openings of this thread have
// run: an opening runs one only before it rewrites stored rows, so an everyday start runs
// none.
qint64 chatDatabaseFullChecks();

}  // namespace velm::chat
