#pragma once

#include "supabase/realtime_channel.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// One realtime channel as the messaging service uses it: row-change and broadcast
// listeners, one subscribe with a status callback, the joined test and the leave.
class MessageChannel {
public:
    using StatusCallback = supabase::RealtimeChannel::StatusCallback;
    using RowCallback = std::function<void(const supabase::PostgresChangePayload&)>;
    using BroadcastCallback = std::function<void(const QJsonObject& message)>;

    virtual ~MessageChannel() = default;
    virtual QString name() const = 0;
    // On schema "public", without a row filter.
    virtual void onPostgresChanges(supabase::PostgresChangeEvent event, const QString& table, RowCallback callback) = 0;
    virtual void onBroadcast(const QString& event, BroadcastCallback callback) = 0;
    virtual void subscribe(StatusCallback callback) = 0;
    virtual bool isJoined() const = 0;
    // Leaves the channel and forgets it; never throws for a channel that is gone.
    virtual QCoro::Task<> unsubscribe() = 0;
};

// Where the messaging service gets its channels.
class MessageChannelFactory {
public:
    virtual ~MessageChannelFactory() = default;
    virtual std::shared_ptr<MessageChannel> channel(const QString& name, bool isPrivate) = 0;
};

// The channels of this thread's backend client.
std::shared_ptr<MessageChannelFactory> backendMessageChannels();

}  // namespace velm::chat
