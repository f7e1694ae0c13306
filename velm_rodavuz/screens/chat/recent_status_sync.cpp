#include "velm_rodavuz/screens/chat/recent_status_sync.h"

#include "core/async.h"
#include "core/date_time.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velm::app::recent_status_sync {

int statusRank(const QString& status) {
    if (status == QLatin1String("sent")) return 1;
    if (status == QLatin1String("delivered")) return 2;
    if (status == QLatin1String("read")) return 3;
    return 0;
}

bool shouldUpdateStatus(const QString& local, const QString& server) { return statusRank(server) > statusRank(local); }

namespace {

std::vector<std::pair<QString, QString>> localRowsOfSession(const QString& chatId, const QString& ownId) {
    std::vector<std::pair<QString, QString>> out;
    if (!chat::ChatSession::current()) return out;
    const QString since = core::DateTime::nowUtc().addSeconds(-kWindowSeconds).toIso8601String();
    const auto rows = chat::ChatSession::requireDb().select(
        QStringLiteral("SELECT id, status FROM messages WHERE conversation_id = ? AND sender_id = ? AND status IN "
                       "('sending', 'sent', 'delivered') AND JULIANDAY(created_at) > JULIANDAY(?) "
                       "ORDER BY JULIANDAY(created_at) DESC LIMIT ?"),
        {chatId, ownId, since, qint64(kMaxRows)});
    for (const auto& row : rows) out.emplace_back(row.at(0).toText(), row.at(1).toText());
    return out;
}

QCoro::Task<QHash<QString, QString>> statusesFromServer(QStringList ids) {
    supabase::PostgrestQuery query = chat::direct_backend::client().from(QStringLiteral("messages"));
    query.select(QStringLiteral("id, status, delivered_at, read_at")).in(QStringLiteral("id"), ids);
    auto reading = core::withTimeout(chat::direct_backend::execute(std::move(query)), kServerTimeoutMs);
    const QJsonValue answer = co_await std::move(reading);
    QHash<QString, QString> out;
    for (const QJsonValue& v : answer.toArray()) {
        const QJsonObject row = v.toObject();
        if (row.value(QStringLiteral("status")).isString())
            out.insert(row.value(QStringLiteral("id")).toString(), row.value(QStringLiteral("status")).toString());
    }
    co_return out;
}

}  // namespace

Hooks liveHooks(std::function<QCoro::Task<>(QString id, QString status)> apply) {
    return Hooks{localRowsOfSession, statusesFromServer, std::move(apply)};
}

QCoro::Task<int> run(QString chatId, QString ownId, Hooks hooks) {
    Logger::info(QStringLiteral("🔄 IMMEDIATE SYNC: Syncing status for recent messages in chat ") + chatId);
    int updated = 0;
    std::optional<QString> failure;
    try {
        const auto local = hooks.localRows(chatId, ownId);
        if (local.empty()) {
            Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: No recent messages needing status check"));
            co_return 0;
        }
        Logger::info(QStringLiteral("🔍 IMMEDIATE SYNC: Checking ") + QString::number(local.size()) +
                     QStringLiteral(" recent messages"));
        QStringList ids;
        QHash<QString, QString> localStatus;
        for (const auto& [id, status] : local) {
            ids << id;
            localStatus.insert(id, status);
        }
        auto asking = hooks.serverStatuses(ids);
        const QHash<QString, QString> server = co_await std::move(asking);
        for (const QString& id : ids) {
            auto it = server.constFind(id);
            if (it == server.constEnd() || !localStatus.contains(id)) continue;
            if (!shouldUpdateStatus(localStatus.value(id), *it)) continue;
            Logger::info(QStringLiteral("📝 IMMEDIATE SYNC: Updating ") + id + QStringLiteral(": ") + localStatus.value(id) +
                         QStringLiteral(" → ") + *it);
            auto applying = hooks.apply(id, *it);
            co_await std::move(applying);
            ++updated;
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure) {
        Logger::error(QStringLiteral("❌ IMMEDIATE SYNC: Failed: ") + *failure);
        co_return updated;
    }
    if (updated == 0) Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: All statuses already up-to-date"));
    else
        Logger::info(QStringLiteral("✅ IMMEDIATE SYNC: Updated ") + QString::number(updated) +
                     QStringLiteral(" message statuses instantly"));
    co_return updated;
}

}  // namespace velm::app::recent_status_sync
