#pragma once

#include "velm_chat/utils/log_store.h"

#include <QString>

#include <optional>

// The work both logging façades share: grading a line by its level and handing it to
// each sink whose floor it reaches.
namespace velm::chat::log_emit {

struct Level {
    int number;
    const char* name;    // what the log store records
    const char* prefix;  // what the console and the ring show before the message
};

inline constexpr Level debugLevel{500, "DEBUG", ""};
inline constexpr Level infoLevel{800, "INFO", "INFO: "};
inline constexpr Level warningLevel{900, "WARN", "WARNING: "};
inline constexpr Level errorLevel{1000, "ERROR", "ERROR: "};

// Whether a line of this level reaches any sink; below every floor nothing is built.
constexpr bool reachesAnySink(int level) {
    return level >= LogStore::consoleFloor || level >= LogStore::ringFloor || level >= LogStore::diskFloor;
}

// Hands the line to the console, the ring and the store as the floors allow.
void write(const Level& level, const QString& message, const QString& tag, const std::optional<QString>& error,
           const std::optional<QString>& stackTrace);

// The stack cut after its eighth line break, followed by "..."; shorter stacks whole.
QString shortStack(const QString& stackTrace);

}  // namespace velm::chat::log_emit
