#include "velm_rodavuz/screens/contacts/contact_profile.h"

#include "core/async.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velm::app {

namespace {

QVariant textOrNull(const std::optional<QString>& text) { return text ? QVariant(*text) : QVariant(); }

}  // namespace

QCoro::Task<std::optional<QVariantMap>> resolveContactProfile(QString userId) {
    std::optional<QVariantMap> found;
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    if (session) {
        try {
            if (const auto user = chat::DatabaseService::of(*session).getUserById(userId)) {
                found = QVariantMap{{"id", user->id},
                                    {"username", user->username},
                                    {"display_name", user->displayName},
                                    {"avatar_url", textOrNull(user->profilePictureUrl)},
                                    {"nickname", textOrNull(user->nickname)}};
                co_return found;
            }
        } catch (...) {
            chat::Logger::warning(QStringLiteral("FriendsScreen: local profile lookup failed for ") + userId +
                                  QStringLiteral(": ") + core::currentExceptionText());
        }
    }
    try {
        auto query = supabase::SupabaseClient::instance()
                         .from(QStringLiteral("profiles"))
                         .select(QStringLiteral("id, username, display_name, avatar_url"));
        query.eq(QStringLiteral("id"), userId).limit(1);
        query.timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        const QJsonValue rows = co_await std::move(pending);
        const QJsonArray list = rows.toArray();
        if (list.isEmpty()) co_return found;
        const QJsonObject row = list.first().toObject();
        found = row.toVariantMap();
        const QString username = row.value(QLatin1String("username")).toString();
        QString name = row.value(QLatin1String("display_name")).toString();
        if (name.isEmpty()) name = username;
        // Stored only in the account that asked; another one signed in meanwhile keeps its rows.
        if (session && session->isCurrent() && !username.isEmpty() && !name.isEmpty())
            chat::DatabaseService::of(*session).upsertUser(name, userId, true, username);
    } catch (...) {
        chat::Logger::warning(QStringLiteral("FriendsScreen: remote profile lookup failed for ") + userId +
                              QStringLiteral(": ") + core::currentExceptionText());
    }
    co_return found;
}

}  // namespace velm::app
