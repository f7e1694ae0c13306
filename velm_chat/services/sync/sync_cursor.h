#pragma once

#include <QString>

#include <optional>

namespace velm::chat {

// Where a catch-up pass resumes: rows created after lowerBound, or, with an id bound, also
// the rows at exactly lowerBound whose id is greater.
struct SyncCursor {
    QString lowerBound;
    std::optional<QString> idBound;
    // A legacy cursor (a bare time) is replaced by the compound form at the next advance.
    bool upgradeFromLegacy = false;

    bool operator==(const SyncCursor&) const = default;
};

// The stored cursor of the user ("last_synced_cursor_" + id) read as a resume position;
// without one, the first login time, which is written now when absent.
SyncCursor readSyncCursor(const QString& userId);
// Without a stored cursor, writes the first login time when absent (a first login) and
// answers the one written earlier; with a cursor, or on a first login, none.
std::optional<QString> recordFirstLogin(const QString& userId);
// Stores created_at + "|" + id as the user's cursor.
void saveSyncCursor(const QString& userId, const QString& createdAt, const QString& id, bool upgradedFromLegacy);

QString syncCursorKey(const QString& userId);
QString firstLoginTimeKey(const QString& userId);

}  // namespace velm::chat
