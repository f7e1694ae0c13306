/*
 * Declares the settings table through one column list that both the full row and the partial row
 * expand, so a change to the list reaches both. The value, its default and its limits are text
 * columns whatever data_type says, so code that uses a setting has to convert them.
 */
#pragma once

#include "velm_chat/database/table_info.h"
#include "velm_chat/database/typed_row.h"

// The settings table: X(field, sqlName, type, nullability, default, minLength, maxLength, constraint).
#define VELM_SETTINGS_COLUMNS(X) \
    X(key, "key", Text, NotNull, nullptr, -1, 100, nullptr) \
    X(value, "value", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(dataType, "data_type", Text, NotNull, nullptr, -1, -1, nullptr) \
    X(category, "category", Text, NotNull, nullptr, -1, 50, nullptr) \
    X(displayName, "display_name", Text, Null, nullptr, -1, 100, nullptr) \
    X(description, "description", Text, Null, nullptr, -1, 500, nullptr) \
    X(requiresRestart, "requires_restart", Boolean, NotNull, "0", -1, -1, nullptr) \
    X(isUserConfigurable, "is_user_configurable", Boolean, NotNull, "1", -1, -1, nullptr) \
    X(defaultValue, "default_value", Text, Null, nullptr, -1, -1, nullptr) \
    X(minValue, "min_value", Text, Null, nullptr, -1, -1, nullptr) \
    X(maxValue, "max_value", Text, Null, nullptr, -1, -1, nullptr) \
    X(validOptions, "valid_options", Text, Null, nullptr, -1, -1, nullptr) \
    X(createdAt, "created_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr) \
    X(updatedAt, "updated_at", DateTime, NotNull, "(CURRENT_TIMESTAMP)", -1, -1, nullptr)

namespace velm::chat {

// One row of "settings".
struct Setting {
    // The display name, description, default, limits and options are nullable, so readers must
    // allow for their absence.
    VELM_DB_ROW_BODY(Setting, VELM_SETTINGS_COLUMNS)
};

// A partial row of "settings".
struct SettingsCompanion {
    // A partial row from insert() leaves requires_restart, is_user_configurable and the two
    // timestamps unset; their schema defaults are 0, 1 and the current time.
    VELM_DB_COMPANION_BODY(SettingsCompanion, Setting, VELM_SETTINGS_COLUMNS)

    // The insert form: the columns without a default are required.
    static SettingsCompanion insert(QString key, QString value, QString dataType, QString category);
};

using SettingsTable = TableInfo<Setting, SettingsCompanion>;

}  // namespace velm::chat
