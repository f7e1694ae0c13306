#pragma once

#include "supabase/realtime_channel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class SupabaseClient;
}

namespace velm::chat {

// What call signalling needs of the backend: the account's private call inbox, private
// broadcasts to another account's inbox, and the table of signals.
class CallSignalTransport {
public:
    using BroadcastHandler = std::function<void(const QJsonObject& message)>;
    using StatusHandler = std::function<void(supabase::ChannelStatus status, const std::optional<QString>& error)>;

    virtual ~CallSignalTransport() = default;

    // Opens the private inbox topic for event "signal", in place of any open one.
    virtual void openInbox(const QString& topic, BroadcastHandler onBroadcast, StatusHandler onStatus) = 0;
    virtual QCoro::Task<> closeInbox() = 0;
    // The inbox exists, its socket is open and the channel joined.
    virtual bool inboxJoined() const = 0;
    // Broadcast event "signal" on the own inbox (to the account's other devices).
    virtual QCoro::Task<supabase::ChannelResponse> sendOnInbox(QJsonObject payload, qint64 timeoutMs) = 0;
    // A private broadcast of event "signal" to another account's inbox; answers the server's
    // reply, "ok" when it took the message; throws when the server refuses it or cannot be
    // reached.
    virtual QCoro::Task<QString> broadcastTo(QString topic, QJsonObject payload, qint64 timeoutMs) = 0;
    // Inserts one row into call_signals; throws on failure.
    virtual QCoro::Task<> insertSignal(QJsonObject row, qint64 timeoutMs) = 0;
    // Rows addressed to the user after the cursor, oldest first; throws on failure.
    virtual QCoro::Task<QJsonArray> signalsAfter(QString userId, qint64 cursor, int limit) = 0;
    // The highest id of the rows addressed to the user; throws on failure.
    virtual QCoro::Task<std::optional<qint64>> latestSignalId(QString userId) = 0;
    // Whether any network transport is up.
    virtual bool hasNetwork() const = 0;
};

// The transport over the thread's backend client.
std::unique_ptr<CallSignalTransport> makeBackendCallSignalTransport(supabase::SupabaseClient& client);

}  // namespace velm::chat
