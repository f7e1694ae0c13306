/*
 * Reads and writes yes/no markers as rows of the settings table, through the connection the caller
 * passes in. Both directions swallow exceptions after logging them, so a caller cannot tell a
 * failed read from an unset flag.
 */
#include "velm_chat/database/db_flags.h"

#include "core/async.h"
#include "core/date_time.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

bool readDbFlag(sqlite::Connection& connection, const QString& name) {
    try {
        auto rows = connection.select(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {name});
        if (rows.size() != 1) return false;
        const auto& value = rows.front().at(0);
        // A value of another type, such as the integer 1, counts as unset; the writer stores the
        // text '1'.
        return value.isText() && value.toText() == QLatin1String("1");
    } catch (...) {
        Logger::warning(QStringLiteral("Could not read db flag ") + name + QStringLiteral(": ") +
                        core::currentExceptionText());
        return false;
    }
}

void writeDbFlag(sqlite::Connection& connection, const QString& name) {
    try {
        const QString now = core::DateTime::nowUtc().toIso8601String();
        // REPLACE makes a repeated call harmless, but it rewrites the whole row, so created_at
        // moves to the latest call.
        connection.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value, data_type, category, "
                                          "requires_restart, is_user_configurable, created_at, updated_at) VALUES "
                                          "(?, '1', 'bool', 'internal', 0, 0, ?, ?)"),
                           {name, now, now});
    } catch (...) {
        Logger::warning(QStringLiteral("Could not persist db flag ") + name + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
}

}  // namespace velm::chat
