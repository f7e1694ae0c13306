/*
 * Defines the settings schema and its partial row, with an insert form that fills the required
 * columns.
 */
#include "velm_chat/database/tables/settings_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(SettingsCompanion)
VELM_DB_DEFINE_SCHEMA(Setting, VELM_SETTINGS_COLUMNS, "settings", "SettingsCompanion", QStringLiteral("key"))

SettingsCompanion SettingsCompanion::insert(QString key, QString value, QString dataType, QString category) {
    // These four columns are NOT NULL without a default.
    SettingsCompanion c;
    c.key = std::move(key);
    c.value = std::move(value);
    c.dataType = std::move(dataType);
    c.category = std::move(category);
    return c;
}

}  // namespace velm::chat
