#include "velm_rodavuz/screens/chat/server_row_stream.h"

#include "core/async.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_rodavuz/utils/logger.h"

#include <QPointer>

namespace velm::app {

namespace {

struct Watch {
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QPointer<supabase::SupabaseClient> client;
    std::shared_ptr<supabase::RealtimeChannel> channel;
    ~Watch();
};

QCoro::Task<> leave(QPointer<supabase::SupabaseClient> client, std::shared_ptr<supabase::RealtimeChannel> channel) {
    if (!client) co_return;
    auto leaving = client->realtime().removeChannel(std::move(channel));
    co_await std::move(leaving);
}

Watch::~Watch() {
    *alive = false;
    if (channel && client) core::start(leave(client, channel), QStringLiteral("chat: leave row stream"));
}

QCoro::Task<> fetch(QString table, QString column, QString value, ServerRowsCallback deliver, std::shared_ptr<bool> alive) {
    std::optional<QString> failure;
    QJsonArray rows;
    try {
        supabase::PostgrestQuery query = chat::direct_backend::client().from(table);
        query.select(QStringLiteral("*")).eq(column, value);
        auto reading = chat::direct_backend::execute(std::move(query));
        const QJsonValue answer = co_await std::move(reading);
        rows = answer.toArray();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!*alive) co_return;
    if (failure) {
        Logger::warning(QStringLiteral("chat: read ") + table + QStringLiteral(" skipped: ") + *failure);
        co_return;
    }
    deliver(rows);
}

}  // namespace

std::shared_ptr<void> watchServerRows(const QString& channelName, const QString& table, const QString& column,
                                      const QString& value, ServerRowsCallback deliver) {
    auto watch = std::make_shared<Watch>();
    std::shared_ptr<bool> alive = watch->alive;
    auto refetch = [table, column, value, deliver, alive]() {
        if (*alive) core::start(fetch(table, column, value, deliver, alive), QStringLiteral("chat: read ") + table);
    };
    try {
        supabase::SupabaseClient& client = chat::direct_backend::client();
        watch->client = &client;
        watch->channel = client.realtime().channel(channelName);
        watch->channel->onPostgresChanges(supabase::PostgresChangeEvent::all, QStringLiteral("public"), table,
                                          column + QStringLiteral("=eq.") + value,
                                          [refetch](const supabase::PostgresChangePayload&) { refetch(); });
        watch->channel->subscribe();
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("chat: follow ") + table + QStringLiteral(" skipped: ") + QString::fromUtf8(e.what()));
    }
    refetch();
    return watch;
}

}  // namespace velm::app
