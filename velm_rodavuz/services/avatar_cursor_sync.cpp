#include "velm_rodavuz/services/avatar_cursor_sync.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/provider_scope.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/avatar_provider.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/avatar_cache.h"
#include "velm_rodavuz/widgets/group_avatar_loader.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace velm::app {

namespace {

QDateTime stampOf(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A stamp without a zone is read as UTC, as the server writes them.
    if (t.isValid() && t.timeSpec() == Qt::LocalTime) t.setTimeSpec(Qt::UTC);
    return t.toUTC();
}

QString utcText(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

}  // namespace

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
    if (failedStamps.isEmpty()) return passStart;
    return QString::fromLatin1(kEpoch);
}

QCoro::Task<> AvatarCursorSync::run(core::ProviderScope* scope) {
    if (!supabase::SupabaseClient::isInitialized()) co_return;
    const auto& client = supabase::SupabaseClient::instance();
    if (!client.auth().currentUser()) co_return;
    const QString userId = client.auth().currentUser()->id;
    const QStringList friends = chat::FriendshipService::friendIds().values();
    platform::Preferences& prefs = platform::Preferences::instance();
    const QString key = QString::fromLatin1(kCursorKey);
    const QString cursor = prefs.getString(key).value_or(QString::fromLatin1(kEpoch));
    const QString passStart = utcText(QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC));
    if (friends.isEmpty()) {
        Logger::info(QStringLiteral("AVATAR CURSOR: contact set empty — leaving cursor at ") + cursor + QStringLiteral(" for retry"));
        co_return;
    }
    Logger::info(QStringLiteral("AVATAR CURSOR: checking ") + QString::number(friends.size()) +
                 QStringLiteral(" contact(s) since ") + cursor);
    try {
        auto query = client.from(QStringLiteral("profiles"));
        query.select(QStringLiteral("id,avatar_url,updated_at")).in(QStringLiteral("id"), friends).gt(QStringLiteral("updated_at"), cursor);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        const auto loader = GroupAvatarLoader::live();
        AvatarCache& cache = AvatarCache::shared();
        int changes = 0;
        int unchanged = 0;
        QStringList failed;
        for (const QJsonValue& value : rows.toArray()) {
            const QJsonObject row = value.toObject();
            const QString id = row.value(QLatin1String("id")).toString();
            if (id.isEmpty()) continue;
            const QString url = row.value(QLatin1String("avatar_url")).toString().trimmed();
            bool changed = false;
            if (!url.isEmpty()) {
                if (!cache.needsUpdate(id, url)) {
                    ++unchanged;
                    continue;
                }
                std::optional<QString> stored;
                if (loader) {
                    auto fetching = loader->getUserAvatarPath(id, url);
                    stored = co_await std::move(fetching);
                }
                if (!stored) {
                    Logger::warning(QStringLiteral("⚠️ Avatar download failed for ") + id + QStringLiteral(" — keeping previous cache"));
                    failed << row.value(QLatin1String("updated_at")).toString();
                    continue;
                }
                changed = true;
            } else if (cache.trySynchronousCachedPathForLogicalId(id)) {
                cache.removeCachedAvatar(id);
                changed = true;
            }
            if (!changed) {
                ++unchanged;
                continue;
            }
            ++changes;
            // The account may have changed while the pass awaited.
            if (scope && supabase::SupabaseClient::instance().auth().currentUser() &&
                supabase::SupabaseClient::instance().auth().currentUser()->id == userId) {
                scope->read(chat::avatarRefreshProvider)->refreshAvatar(id);
            }
        }
        Logger::info(QStringLiteral("AVATAR CURSOR: ") + QString::number(changes) + QStringLiteral(" change(s) applied, ") +
                     QString::number(unchanged) + QStringLiteral(" unchanged"));
        prefs.setString(key, nextCursor(passStart, failed));
    } catch (...) {
        Logger::error(QStringLiteral("AVATAR CURSOR: pass failed: ") + core::currentExceptionText());
    }
}

}  // namespace velm::app
