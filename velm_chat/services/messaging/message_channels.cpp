/*
 * Adapts the Supabase realtime client to the channel interface the messaging service uses. The
 * factory asks the client for a channel by name and wraps it in an adapter that shares its
 * ownership. Listeners, subscribe and the joined test pass straight through, while leaving goes
 * back through the client.
 */
#include "velm_chat/services/messaging/message_channels.h"

#include "supabase/realtime_client.h"
#include "supabase/supabase_client.h"

namespace velm::chat {

namespace {

class BackendChannel final : public MessageChannel {
public:
    explicit BackendChannel(std::shared_ptr<supabase::RealtimeChannel> channel) : channel_(std::move(channel)) {}

    QString name() const override { return channel_->name(); }
    void onPostgresChanges(supabase::PostgresChangeEvent event, const QString& table, RowCallback callback) override {
        channel_->onPostgresChanges(event, QStringLiteral("public"), table, QString(), std::move(callback));
    }
    void onBroadcast(const QString& event, BroadcastCallback callback) override {
        channel_->onBroadcast(event, std::move(callback));
    }
    void subscribe(StatusCallback callback) override { channel_->subscribe(std::move(callback)); }
    bool isJoined() const override { return channel_->isJoined(); }
    QCoro::Task<> unsubscribe() override {
        // Without an initialized client there is nothing to leave through, so the task ends
        // quietly before instance() is asked for one.
        if (!supabase::SupabaseClient::isInitialized()) co_return;
        // A copy is handed over, so channel_ stays set and name() and isJoined() can still be
        // called after the leave.
        auto channel = channel_;
        co_await supabase::SupabaseClient::instance().realtime().removeChannel(std::move(channel));
    }

private:
    std::shared_ptr<supabase::RealtimeChannel> channel_;
};

class BackendChannels final : public MessageChannelFactory {
public:
    std::shared_ptr<MessageChannel> channel(const QString& name, bool isPrivate) override {
        supabase::ChannelOptions options;
        options.isPrivate = isPrivate;
        auto channel = supabase::SupabaseClient::instance().realtime().channel(name, options);
        return std::make_shared<BackendChannel>(std::move(channel));
    }
};

}  // namespace

std::shared_ptr<MessageChannelFactory> backendMessageChannels() { return std::make_shared<BackendChannels>(); }

}  // namespace velm::chat
