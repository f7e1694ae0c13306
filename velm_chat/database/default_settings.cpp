/*
 * Fills the settings table from a fixed list of defaults, one upsert per entry, each stamped with
 * the current local time in the database's text form.
 */
#include "velm_chat/database/default_settings.h"

#include "core/date_time.h"
#include "velm_chat/database/date_time_text.h"
#include "velm_chat/database/sqlite.h"

namespace velm::chat {

namespace {
struct DefaultSetting {
    const char* key;
    const char* value;
    const char* dataType;
    const char* category;
};

// Values are stored as text whatever the data type says, so a bool is "true" or "false" here,
// unlike the '1' of the db flags.
const DefaultSetting kDefaults[] = {
    {"theme_mode", "system", "string", "appearance"},
    {"read_receipts_enabled", "true", "bool", "privacy"},
    {"typing_indicators_enabled", "true", "bool", "privacy"},
    {"notifications_enabled", "true", "bool", "notifications"},
    {"auto_download_photos", "true", "bool", "media"},
    {"auto_download_videos", "false", "bool", "media"},
    {"media_compression_level", "medium", "string", "media"},
};
}  // namespace

void insertDefaultSettings(sqlite::Connection& connection) {
    for (const auto& s : kDefaults) {
        // Taken anew for each row, so timestamps may differ slightly between rows. toDatabaseText
        // throws when the local offset is not in whole minutes, which ends the loop.
        const QString now = toDatabaseText(core::DateTime::now());
        // No transaction is opened here: whether a failure halfway keeps the earlier rows depends
        // on the caller's.
        connection.execute(
            QStringLiteral(
                "INSERT INTO \"settings\" (\"key\", \"value\", \"data_type\", \"category\", \"requires_restart\", "
                "\"is_user_configurable\", \"created_at\", \"updated_at\") VALUES (?, ?, ?, ?, 0, 1, ?, ?) "
                "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = excluded.\"value\", \"data_type\" = "
                "excluded.\"data_type\", \"category\" = excluded.\"category\", \"requires_restart\" = 0, "
                "\"is_user_configurable\" = 1, \"created_at\" = excluded.\"created_at\", \"updated_at\" = "
                "excluded.\"updated_at\""),
            {s.key, s.value, s.dataType, s.category, now, now});
    }
}

}  // namespace velm::chat
