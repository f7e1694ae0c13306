/*
 * Brings the stored data of an opened database up to date: two repairs each guarded by a flag, and
 * an index check that has no flag. runOpenRepairs does what can be done at once and returns
 * whether the origin-device backfill is still due; that one is a coroutine because it has to wait
 * for the key id. Both repairs write their flag after the data, so an error in between leaves the
 * repair to be tried again at a later opening.
 */
#include "velm_chat/database/open_repairs.h"

#include "core/async.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/db_flags.h"
#include "velm_chat/database/device_key_id.h"
#include "velm_chat/database/performance_indexes.h"
#include "velm_chat/database/sqlite.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
struct LegacyDateTimeColumns {
    const char* table;
    std::vector<const char*> columns;
};

const std::vector<LegacyDateTimeColumns>& legacyDateTimeColumns() {
    static const std::vector<LegacyDateTimeColumns> list{
        {"messages",
         {"created_at", "updated_at", "server_timestamp", "delivered_at", "read_at", "edited_at", "deleted_at",
          "upload_started_at", "upload_completed_at", "download_started_at", "download_completed_at"}},
        {"chats", {"created_at", "updated_at", "last_message_at", "last_opened_at", "mute_expires_at"}},
        {"users", {"created_at", "updated_at", "last_seen"}},
        {"settings", {"created_at", "updated_at"}},
    };
    return list;
}
}  // namespace

void convertLegacyIntegerDateTimes(sqlite::Connection& connection) {
    Logger::info(QStringLiteral("One-shot repair: converting integer timestamps to ISO-8601 text"));
    for (const auto& t : legacyDateTimeColumns()) {
        for (const char* c : t.columns) {
            const QString column = QLatin1String(c);
            // The typeof test leaves text and NULL alone, so a conversion broken off between two
            // columns can simply run again. Example: 1700000000 becomes '2023-11-14T22:13:20',
            // with no zone suffix.
            connection.execute(QStringLiteral("UPDATE ") + QLatin1String(t.table) + QStringLiteral(" SET ") + column +
                               QStringLiteral(" = strftime('%Y-%m-%dT%H:%M:%S', ") + column +
                               QStringLiteral(", 'unixepoch') WHERE typeof(") + column + QStringLiteral(") = 'integer'"));
        }
    }
}

// The weak_ptr is taken by value so that it lives in the coroutine's own frame across the wait.
QCoro::Task<> backfillOriginDeviceIdWhenKnown(std::weak_ptr<ChatDatabase> database) {
    auto db = database.lock();
    if (!db) co_return;
    const QString owner = db->account().owner();
    db.reset();  // the wait holds no reference: a sign-out may end the database meanwhile
    std::optional<QString> keyId;
    try {
        keyId = co_await DeviceKeyId::read(owner);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not backfill origin_device_id: ") + core::currentExceptionText());
        co_return;
    }
    if (!keyId) co_return;
    // Locked anew because the database may have been closed or destroyed during the wait; leaving
    // here keeps the flag unset.
    db = database.lock();
    if (!db || db->isClosed()) co_return;
    try {
        sqlite::Connection& connection = db->connection();
        // Only NULL entries are stamped, so repeating this after a failed flag write does no harm.
        connection.execute(
            QStringLiteral("UPDATE messages SET origin_device_id = ? WHERE sender_id = ? AND origin_device_id IS NULL"),
            {*keyId, owner});
        writeDbFlag(connection, kOriginDeviceIdBackfilledFlag);
        Logger::info(QStringLiteral("Backfilled messages.origin_device_id for ") + owner);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not backfill origin_device_id: ") + core::currentExceptionText());
    }
}

bool runOpenRepairs(sqlite::Connection& connection, const AccountId&, bool created) {
    if (created) {
        writeDbFlag(connection, kLegacyIntDateTimeConvertedFlag);
    } else if (!readDbFlag(connection, kLegacyIntDateTimeConvertedFlag)) {
        convertLegacyIntegerDateTimes(connection);
        writeDbFlag(connection, kLegacyIntDateTimeConvertedFlag);
    }
    // No flag here: an index whose creation failed is still absent at the next opening and is then
    // tried again.
    if (!performanceIndexesArePresent(connection)) createPerformanceIndexes(connection);
    if (created) {
        writeDbFlag(connection, kOriginDeviceIdBackfilledFlag);
        return false;
    }
    return !readDbFlag(connection, kOriginDeviceIdBackfilledFlag);
}

}  // namespace velm::chat
