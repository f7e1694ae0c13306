#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class ProviderScope;
}

namespace velm::app {

// The catch-up of friends' pictures over profiles changed since the account's cursor in
// "avatar_last_sync_at_" + its id, for what the live channels missed.
class AvatarCursorSync {
public:
    static constexpr const char* kCursorKeyPrefix = "avatar_last_sync_at_";
    static constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

    // What a pass reads and changes; live() is the program's.
    struct Sources {
        // The account signed in now, none without one.
        std::function<std::optional<QString>()> signedInUserId;
        std::function<QStringList()> friendIds;
        // Rows {id, avatar_url, updated_at} of these profiles changed after the cursor.
        std::function<QCoro::Task<QJsonArray>(QStringList ids, QString since)> changedProfiles;
        // The URL cached for the id, trimmed; none when nothing is.
        std::function<std::optional<QString>(QString id)> cachedUrl;
        std::function<bool(QString id)> hasCachedFile;
        // The id's picture at the URL fetched into the cache; false when it did not arrive.
        std::function<QCoro::Task<bool>(QString id, QString url)> fetchPicture;
        std::function<void(QString id)> dropPicture;
        // Every shown avatar of the id redraws.
        std::function<void(QString id)> refreshed;
        static Sources live(core::ProviderScope* scope);
    };

    static QString cursorKey(const QString& userId);

    // The cursor a pass leaves: its start when every row was applied; otherwise just before
    // the oldest row that failed (by its server stamp), so the next pass asks for it again.
    static QString nextCursor(const QString& passStart, const QStringList& failedStamps);

    // One pass; never throws (a failure is logged and leaves the cursor). Nothing is written
    // once the account that started it is no longer the one signed in.
    static QCoro::Task<> run(Sources sources);
    static QCoro::Task<> run(core::ProviderScope* scope);
};

}  // namespace velm::app
