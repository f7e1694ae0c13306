#pragma once

#include <QString>

namespace velm::chat {

// What the ingest of one server row did: stored it, left it by decision (every reaction
// row too), or ended on an error.
enum class IncomingResult { ingested, skipped, failed };

// "_IncomingResult." + the value's name.
QString toString(IncomingResult result);

}  // namespace velm::chat
