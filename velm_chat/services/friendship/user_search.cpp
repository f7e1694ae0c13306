/*
 * Looks up profiles by username with a case-insensitive pattern query that leaves out the
 * signed-in user, and cuts each row down to three fields. Both searches need a session, set a row
 * limit and a time-out, and then await the query. They differ over "*": one drops it, the other
 * sends a looser pattern and filters the rows afterwards. Nothing is caught here, so a backend
 * error reaches the caller.
 */
#include "velm_chat/services/friendship/user_search.h"

#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/session/supabase_auth_provider.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/like_pattern.h"

#include <QJsonArray>

namespace velm::chat::user_search {

namespace {
// An answer that is not an array gives an empty list.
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
    // This comes before the empty check, so typing only "**" ends as empty text and sends no
    // query.
    text.remove(QLatin1Char('*'));
    const auto me = SupabaseAuthProvider::userIdOf(client.auth());
    if (!me || text.isEmpty() || limit <= 0) co_return QList<QJsonObject>{};
    auto query = client.from(QStringLiteral("profiles")).select(QStringLiteral("id, username, display_name"));
    query.ilike(QStringLiteral("username"), likePatternContaining(text))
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
    // The backend reads every "*" of a pattern as "%", escaped or not: each goes as "_" (one
    // character), and the rows found are held to the text after.
    const bool starred = text.contains(QLatin1Char('*'));
    QString pattern = escapeLikePattern(text);
    pattern.replace(QLatin1Char('*'), QLatin1Char('_'));
    auto query = client.from(QStringLiteral("profiles")).select(QStringLiteral("id, username, display_name"));
    query.ilike(QStringLiteral("username"), pattern).neq(QStringLiteral("id"), *me).limit(kMaxFound);
    query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue rows = co_await std::move(pending);
    QList<QJsonObject> found = profileRows(rows);
    // "a*b" is sent as "a_b", which also finds "axb"; comparing with the typed text drops that
    // row. Text without "*" was not loosened and needs no second check.
    if (starred) {
        found.removeIf([&text](const QJsonObject& row) {
            return row.value(QLatin1String("username")).toString().compare(text, Qt::CaseInsensitive) != 0;
        });
    }
    Logger::info(QStringLiteral("Search response: %1 profiles").arg(found.size()));
    co_return found;
}

}  // namespace velm::chat::user_search
