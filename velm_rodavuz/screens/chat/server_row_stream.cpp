#include "velm_rodavuz/screens/chat/server_row_stream.h"

#include "core/async.h"
#include "supabase/realtime_channel.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_rodavuz/screens/chat/ordered_refetch.h"
#include "velm_rodavuz/utils/logger.h"

#include <QPointer>

namespace velm::app {

namespace {

struct Watch {
    QPointer<supabase::SupabaseClient> client;
    std::shared_ptr<supabase::RealtimeChannel> channel;
    std::unique_ptr<OrderedRefetch> reads;
    ~Watch();
};

QCoro::Task<> leave(QPointer<supabase::SupabaseClient> client, std::shared_ptr<supabase::RealtimeChannel> channel) {
    if (!client) co_return;
    auto leaving = client->realtime().removeChannel(std::move(channel));
    co_await std::move(leaving);
}

Watch::~Watch() {
    reads->stop();
    if (channel && client) core::start(leave(client, channel), QStringLiteral("chat: leave row stream"));
}

QCoro::Task<QJsonArray> readRows(QString table, QString column, QString value) {
    supabase::PostgrestQuery query = chat::direct_backend::client().from(table);
    query.select(QStringLiteral("*")).eq(column, value);
    auto reading = chat::direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(reading);
    co_return answer.toArray();
}

}  // namespace

std::shared_ptr<void> watchServerRows(const QString& channelName, const QString& table, const QString& column,
                                      const QString& value, ServerRowsCallback deliver) {
    auto watch = std::make_shared<Watch>();
    watch->reads = std::make_unique<OrderedRefetch>(
        table, [table, column, value]() { return readRows(table, column, value); }, std::move(deliver));
    // Weak: the channel, and with it this handler, belongs to the watch.
    std::weak_ptr<Watch> weak = watch;
    auto refetch = [weak]() {
        if (const auto alive = weak.lock()) alive->reads->trigger();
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
