#include "velm_chat/services/friendship/user_search.h"

#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/username_search.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace velm::chat::user_search {

using username_search::escapeLikePattern;

namespace {
QList<QJsonObject> profileRows(const QJsonValue& rows) {
    QList<QJsonObject> results;
    for (const QJsonValue& value : rows.toArray()) {
        const QJsonObject row = value.toObject();
        results << QJsonObject{{"id", row.value(QLatin1String("id"))},
                               {"display_name", row.value(QLatin1String("display_name"))},
                               {"username", row.value(QLatin1String("username"))}};
    }
    return results;
}
}  // namespace

QCoro::Task<QList<QJsonObject>> findByUsernameContaining(supabase::SupabaseClient& client, QString text, int limit) {
    text.remove(QLatin1Char('*'));
    const auto me = SupabaseAuthProvider::userIdOf(client.auth());
    if (!me || text.isEmpty() || limit <= 0) co_return QList<QJsonObject>{};
    auto query = client.from(QStringLiteral("profiles")).select(QStringLiteral("id, username, display_name"));
    query.ilike(QStringLiteral("username"), QLatin1Char('%') + escapeLikePattern(text) + QLatin1Char('%'))
        .neq(QStringLiteral("id"), *me)
        .limit(limit);
    query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue rows = co_await std::move(pending);
    co_return profileRows(rows);
}

QCoro::Task<QList<QJsonObject>> findByExactUsername(supabase::SupabaseClient& client, QString text) {
    const auto me = SupabaseAuthProvider::userIdOf(client.auth());
    if (!me) co_return QList<QJsonObject>{};
    Logger::info(QStringLiteral("Searching for: ") + text);
    Logger::info(QStringLiteral("Current user ID: ") + *me);
    auto query = client.from(QStringLiteral("profiles")).select(QStringLiteral("id, username, display_name"));
    query.ilike(QStringLiteral("username"), escapeLikePattern(text)).neq(QStringLiteral("id"), *me);
    query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue rows = co_await std::move(pending);
    Logger::info(QStringLiteral("Search response: ") +
                 QString::fromUtf8(QJsonDocument(rows.toArray()).toJson(QJsonDocument::Compact)));
    co_return profileRows(rows);
}

}  // namespace velm::chat::user_search
