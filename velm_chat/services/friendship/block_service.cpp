#include "velm_chat/services/friendship/block_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "supabase/http_transport.h"
#include "supabase/supabase_client.h"
#include "velm_chat/utils/logger.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace velm::chat {

namespace {

std::optional<QString> signedInUser(supabase::SupabaseClient& client) {
    const auto& session = client.auth().currentSession();
    if (!session || session->user.id.isEmpty()) return std::nullopt;
    return session->user.id;
}

BlockScope scopeOf(const QJsonObject& row) {
    const bool messages = row.value(QLatin1String("blocks_messages")).toBool(true);
    const bool calls = row.value(QLatin1String("blocks_calls")).toBool(true);
    if (messages && !calls) return BlockScope::messagesOnly;
    if (calls && !messages) return BlockScope::callsOnly;
    return BlockScope::all;
}

}  // namespace

BlockService::BlockService(supabase::SupabaseClient* client) : client_(client) {}

supabase::SupabaseClient& BlockService::client() const {
    return client_ ? *client_ : supabase::SupabaseClient::instance();
}

QCoro::Task<QList<BlockedUser>> BlockService::getBlockedUsers() {
    const std::optional<QString> me = signedInUser(client());
    if (!me) co_return {};
    auto query = client()
                     .from(QStringLiteral("blocked_users"))
                     .select(QStringLiteral("blocked_id, blocks_messages, blocks_calls"))
                     .eq(QStringLiteral("blocker_id"), *me)
                     .isNull(QStringLiteral("unblocked_at"))
                     .order(QStringLiteral("created_at"))
                     .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
    auto pending = query.execute();
    const QJsonValue rows = co_await std::move(pending);
    QList<BlockedUser> out;
    for (const QJsonValue& row : rows.toArray()) {
        const QString id = row.toObject().value(QLatin1String("blocked_id")).toString();
        if (!id.isEmpty()) out << BlockedUser{id, scopeOf(row.toObject())};
    }
    co_return out;
}

QCoro::Task<bool> BlockService::unblockUser(QString userId) {
    const std::optional<QString> me = signedInUser(client());
    if (!me) co_return false;
    try {
        const QString now = QDateTime::fromMSecsSinceEpoch(core::clock().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs);
        auto query = client()
                         .from(QStringLiteral("blocked_users"))
                         .update(QJsonObject{{"unblocked_at", now}})
                         .eq(QStringLiteral("blocker_id"), *me)
                         .eq(QStringLiteral("blocked_id"), userId)
                         .isNull(QStringLiteral("unblocked_at"))
                         .timeout(supabase::QtHttpTransport::kDefaultTimeoutMs);
        auto pending = query.execute();
        co_await std::move(pending);
        co_return true;
    } catch (...) {
        Logger::error(QStringLiteral("BLOCK: could not unblock ") + userId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return false;
}

}  // namespace velm::chat
