/*
 * Connects call signalling to the Supabase client in three ways: a private realtime channel as the
 * account's inbox, one-off broadcasts to another account's topic, and rows in the call_signals
 * table. The channel is held from openInbox until closeInbox, and sendOnInbox works only in
 * between. Broadcasts and table calls need no open inbox, only a live client, and throw without
 * one, whereas a send without an inbox answers with an error value.
 */
#include "velm_chat/services/call/call_signal_transport.h"

#include "core/async.h"
#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/network/network_health.h"

#include <QPointer>

#include <stdexcept>

namespace velm::chat {

namespace {

class BackendCallSignalTransport final : public CallSignalTransport {
public:
    explicit BackendCallSignalTransport(supabase::SupabaseClient& client) : client_(&client) {}

    void openInbox(const QString& topic, BroadcastHandler onBroadcast, StatusHandler onStatus) override {
        supabase::ChannelOptions options;
        options.isPrivate = true;
        auto channel = client_->realtime().channel(topic, options);
        // The broadcast handler is registered before subscribe starts the join, so no message can
        // arrive without a handler.
        channel->onBroadcast(QStringLiteral("signal"), std::move(onBroadcast));
        channel->subscribe(std::move(onStatus));
        inbox_ = std::move(channel);
    }

    QCoro::Task<> closeInbox() override {
        // Taken out of the member before the wait, so inboxJoined answers false and sendOnInbox
        // answers error while the channel is still being removed.
        auto channel = std::move(inbox_);
        if (!channel || !client_) co_return;
        co_await client_->realtime().removeChannel(channel);
    }

    bool inboxJoined() const override { return inbox_ && inbox_->isJoined() && client_ && client_->realtime().isConnected(); }

    QCoro::Task<supabase::ChannelResponse> sendOnInbox(QJsonObject payload, qint64 timeoutMs) override {
        // The local copy keeps the channel alive across the wait, even if closeInbox empties
        // inbox_ meanwhile.
        auto channel = inbox_;
        if (!channel) co_return supabase::ChannelResponse::error;
        co_return co_await channel->send(QStringLiteral("signal"), payload, timeoutMs);
    }

    QCoro::Task<QString> broadcastTo(QString topic, QJsonObject payload, qint64 timeoutMs) override {
        if (!client_) throw std::runtime_error("no backend client");
        const QJsonArray messages{QJsonObject{{QStringLiteral("topic"), topic},
                                              {QStringLiteral("event"), QStringLiteral("signal")},
                                              {QStringLiteral("payload"), payload},
                                              {QStringLiteral("private"), true}}};
        const auto answer = co_await client_->realtime().broadcast(messages, timeoutMs);
        // Integer division keeps the hundreds: 202 / 100 is 2 and passes, 404 / 100 is 4 and
        // throws. A 200 passes too, but comes back as "HTTP 200" and not as "ok".
        if (answer.status / 100 != 2) throw std::runtime_error("broadcast refused: HTTP " + std::to_string(answer.status));
        // The server answers a broadcast it took with 202 Accepted.
        co_return answer.status == 202 ? QStringLiteral("ok") : QStringLiteral("HTTP ") + QString::number(answer.status);
    }

    QCoro::Task<> insertSignal(QJsonObject row, qint64 timeoutMs) override {
        if (!client_) throw std::runtime_error("no backend client");
        co_await client_->from(QStringLiteral("call_signals")).insert(row).timeout(timeoutMs).execute();
    }

    QCoro::Task<QJsonArray> signalsAfter(QString userId, qint64 cursor, int limit) override {
        if (!client_) throw std::runtime_error("no backend client");
        // Strictly after the cursor and in rising id order, so a full batch can be continued: with
        // rows 41, 42 and 45, cursor 40 and limit 2 give 41 and 42, and cursor 42 then gives 45.
        const QJsonValue rows = co_await client_->from(QStringLiteral("call_signals"))
                                    .select(QStringLiteral("id, signal_type, payload, from_user_id, call_id"))
                                    .eq(QStringLiteral("to_user_id"), userId)
                                    .gt(QStringLiteral("id"), cursor)
                                    .order(QStringLiteral("id"), {.ascending = true})
                                    .limit(limit)
                                    .execute();
        co_return rows.toArray();
    }

    QCoro::Task<std::optional<qint64>> latestSignalId(QString userId) override {
        if (!client_) throw std::runtime_error("no backend client");
        const QJsonValue rows = co_await client_->from(QStringLiteral("call_signals"))
                                    .select(QStringLiteral("id"))
                                    .eq(QStringLiteral("to_user_id"), userId)
                                    .order(QStringLiteral("id"), {.ascending = false})
                                    .limit(1)
                                    .execute();
        const QJsonArray list = rows.toArray();
        // No row for this user is not a failure: the caller gets nullopt and leaves its cursor
        // alone.
        if (list.isEmpty()) co_return std::nullopt;
        co_return list.first().toObject().value(QStringLiteral("id")).toInteger();
    }

    bool hasNetwork() const override { return NetworkHealth::hasTransport(); }

private:
    // Not owned; QPointer turns null when the client is destroyed, which the checks above rely on.
    QPointer<supabase::SupabaseClient> client_;
    std::shared_ptr<supabase::RealtimeChannel> inbox_;
};

}  // namespace

std::unique_ptr<CallSignalTransport> makeBackendCallSignalTransport(supabase::SupabaseClient& client) {
    return std::make_unique<BackendCallSignalTransport>(client);
}

}  // namespace velm::chat
