#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// The catch-up of friends' pictures over profiles changed since the cursor in
// "avatar_last_sync_at", for what the live channels missed.
class AvatarCursorSync {
public:
    static constexpr const char* kCursorKey = "avatar_last_sync_at";
    static constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

    // The cursor a pass leaves: its start when every row was applied; otherwise just before
    // the oldest row that failed (by its server stamp), so the next pass asks for it again.
    static QString nextCursor(const QString& passStart, const QStringList& failedStamps);

    // One pass; never throws (a failure is logged and leaves the cursor).
    static QCoro::Task<> run(core::ProviderScope* scope);
};

}  // namespace velm::app
