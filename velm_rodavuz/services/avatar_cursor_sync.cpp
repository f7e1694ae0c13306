/*
 * Brings cached contact pictures up to date by asking only for profiles changed since a cursor
 * saved per account. A pass reads the cursor, fetches the changed rows, downloads or drops
 * pictures one by one, and then saves the next cursor, held back if a download failed. The
 * signed-in account is checked again after each await, since a pass must not write for an account
 * that is no longer active. The outside calls go through Sources, which live() fills with the
 * program's own services.
 */
#include "velm_rodavuz/services/avatar_cursor_sync.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace velm::app {

namespace {

QDateTime stampOf(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A stamp without a zone is read as UTC, as the server writes them.
    if (t.isValid() && t.timeSpec() == Qt::LocalTime) t.setTimeSpec(Qt::UTC);
    // "09:30+02:00" becomes 07:30 UTC. Unreadable text stays invalid, which nextCursor() tests
    // for.
    return t.toUTC();
}

QString utcText(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace

// The user id is part of the key, so each account on this device keeps its own cursor.
QString AvatarCursorSync::cursorKey(const QString& userId) { return QString::fromLatin1(kCursorKeyPrefix) + userId; }

// The oldest failure decides: with failed stamps at 10:00:05.000 and 10:00:02.000 the cursor
// becomes 10:00:01.999, so both rows are greater than it and come back in the next pass.
QString AvatarCursorSync::nextCursor(const QString& passStart, const QStringList& failedStamps) {
    std::optional<QDateTime> oldest;
    for (const QString& text : failedStamps) {
        const QDateTime t = stampOf(text);
        if (!t.isValid()) continue;
        if (!oldest || t < *oldest) oldest = t;
    }
    // One millisecond earlier lets the next pass, which asks for stamps greater than the
    // cursor, see the failed row again (a row or two of that millisecond may come twice).
    if (oldest) return utcText(oldest->addMSecs(-1));
    // With no failures the cursor moves to the start of the pass and not its end, so a profile
    // changed while the pass ran is still found next time.
    if (failedStamps.isEmpty()) return passStart;
    // There were failures but no readable stamp among them, so the next pass starts over from
    // kEpoch rather than skip those rows.
    return QString::fromLatin1(kEpoch);
}

AvatarCursorSync::Sources AvatarCursorSync::Sources::live(core::ProviderScope* scope) {
    Sources s;
    s.signedInUserId = [] { return chat::SupabaseAuthProvider::signedInUserId(); };
    s.friendIds = [] { return chat::FriendshipService::friendIds().values(); };
    s.changedProfiles = [](QStringList ids, QString since) -> QCoro::Task<QJsonArray> {
        auto query = supabase::SupabaseClient::instance().from(QStringLiteral("profiles"));
        query.select(QStringLiteral("id,avatar_url,updated_at")).in(QStringLiteral("id"), ids).gt(QStringLiteral("updated_at"), since);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        co_return rows.toArray();
    };
    s.cachedUrl = [](QString id) { return AvatarCache::shared().cachedUrl(id); };
    s.hasCachedFile = [](QString id) { return AvatarCache::shared().trySynchronousCachedPathForLogicalId(id).has_value(); };
    s.fetchPicture = [](QString id, QString url) -> QCoro::Task<bool> {
        const auto loader = GroupAvatarLoader::live();
        // False counts as a failed download in run(), so the row is asked for again by a later
        // pass.
        if (!loader) co_return false;
        auto fetching = loader->getUserAvatarPath(id, url);
        const std::optional<QString> stored = co_await std::move(fetching);
        co_return stored.has_value();
    };
    s.dropPicture = [](QString id) { AvatarCache::shared().removeCachedAvatar(id); };
    s.refreshed = [scope](QString id) {
        // Without a scope the cache is still brought up to date; only the refresh of the shown
        // avatars is left out.
        if (scope) scope->read(chat::avatarRefreshProvider)->refreshAvatar(id);
    };
    return s;
}

QCoro::Task<> AvatarCursorSync::run(core::ProviderScope* scope) {
    auto pass = run(Sources::live(scope));
    co_await std::move(pass);
}

QCoro::Task<> AvatarCursorSync::run(Sources sources) {
    const std::optional<QString> account = sources.signedInUserId();
    if (!account) co_return;
    const QString userId = *account;
    // Every write after an await belongs to the account the pass started under.
    auto stillSignedIn = [&sources, &userId]() { return sources.signedInUserId() == userId; };
    const QStringList friends = sources.friendIds();
    platform::Preferences& prefs = platform::Preferences::instance();
    const QString key = cursorKey(userId);
    const QString cursor = prefs.getString(key).value_or(QString::fromLatin1(kEpoch));
    // Taken before the query is sent, which is what lets nextCursor() use it without losing
    // changes made during the pass.
    const QString passStart = utcText(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC));
    // Moving the cursor here would skip changes to contacts that have simply not been loaded yet.
    if (friends.isEmpty()) {
        Logger::info(QStringLiteral("AVATAR CURSOR: contact set empty — leaving cursor at ") + cursor + QStringLiteral(" for retry"));
        co_return;
    }
    Logger::info(QStringLiteral("AVATAR CURSOR: checking ") + QString::number(friends.size()) +
                 QStringLiteral(" contact(s) since ") + cursor);
    try {
        auto reading = sources.changedProfiles(friends, cursor);
        const QJsonArray rows = co_await std::move(reading);
        if (!stillSignedIn()) {
            Logger::info(QStringLiteral("AVATAR CURSOR: the account changed during the pass — cursor left as it was"));
            co_return;
        }
        int changes = 0;
        int unchanged = 0;
        QStringList failed;
        for (const QJsonValue& value : rows) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QLatin1String("id")).toString();
            if (id.isEmpty()) continue;
            const QString url = row.value(QLatin1String("avatar_url")).toString().trimmed();
            if (!url.isEmpty()) {
                // Both are needed: a matching URL whose file has gone from the cache must be
                // downloaded again.
                if (sources.cachedUrl(id) == url && sources.hasCachedFile(id)) {
                    ++unchanged;
                    continue;
                }
                auto fetching = sources.fetchPicture(id, url);
                const bool stored = co_await std::move(fetching);
                // Leaves the loop before anything more is changed; the check after it then ends
                // the pass without saving a cursor.
                if (!stillSignedIn()) break;
                if (!stored) {
                    Logger::warning(QStringLiteral("⚠️ Avatar download failed for ") + id + QStringLiteral(" — keeping previous cache"));
                    // The row's stamp is kept so that the cursor stays behind it, while the other
                    // rows are still handled.
                    failed << row.value(QLatin1String("updated_at")).toString();
                    continue;
                }
            } else if (sources.hasCachedFile(id) || sources.cachedUrl(id).value_or(QString()).size() > 0) {
                // The profile has no picture any more; either a file or a remembered URL is enough
                // reason to drop the entry.
                sources.dropPicture(id);
            } else {
                ++unchanged;
                continue;
            }
            // Only a stored or a dropped picture gets here, so unchanged and failed rows cause no
            // refresh.
            ++changes;
            sources.refreshed(id);
        }
        // A pass that outlived its account leaves the next one's cursor alone.
        if (!stillSignedIn()) {
            Logger::info(QStringLiteral("AVATAR CURSOR: the account changed during the pass — cursor left as it was"));
            co_return;
        }
        Logger::info(QStringLiteral("AVATAR CURSOR: ") + QString::number(changes) + QStringLiteral(" change(s) applied, ") +
                     QString::number(unchanged) + QStringLiteral(" unchanged"));
        prefs.setString(key, nextCursor(passStart, failed));
    } catch (...) {
        // The cursor has not been saved at this point, so the next pass asks for the same range
        // again. Pictures already stored are then recognised by URL and file and counted as
        // unchanged.
        Logger::error(QStringLiteral("AVATAR CURSOR: pass failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
