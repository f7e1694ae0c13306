#pragma once

#include "core/clock.h"
#include "velm_chat/services/call/call_signal_transport.h"

#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace velm::test {

// The backend as the signalling sees it: an inbox that joins when told to, broadcasts and
// inserts that succeed or fail as the test says, and a table of rows.
class FakeCallTransport final : public chat::CallSignalTransport {
public:
    void openInbox(const QString& topic, BroadcastHandler onBroadcast, StatusHandler onStatus) override {
        ++opens;
        openedTopics << topic;
        broadcastHandler = std::move(onBroadcast);
        statusHandler = std::move(onStatus);
        joined = false;
    }
    QCoro::Task<> closeInbox() override {
        ++closes;
        ++*closed;
        joined = false;
        co_return;
    }
    bool inboxJoined() const override { return joined; }
    QCoro::Task<supabase::ChannelResponse> sendOnInbox(QJsonObject payload, qint64) override {
        inboxSends << payload;
        co_return supabase::ChannelResponse::ok;
    }
    QCoro::Task<QString> broadcastTo(QString topic, QJsonObject payload, qint64) override {
        if (broadcastFails) throw std::runtime_error("refused");
        broadcasts << qMakePair(topic, payload);
        co_return broadcastReply;
    }
    QCoro::Task<> insertSignal(QJsonObject row, qint64) override {
        if (insertFails) throw std::runtime_error("offline");
        inserts << row;
        co_return;
    }
    QCoro::Task<QJsonArray> signalsAfter(QString, qint64 cursor, int limit) override {
        ++polls;
        QJsonArray out;
        for (const auto& row : table) {
            if (row.toObject().value("id").toInteger() > cursor && out.size() < limit) out.append(row);
        }
        co_return out;
    }
    QCoro::Task<std::optional<qint64>> latestSignalId(QString) override {
        if (latestDelayMs > 0) co_await core::sleep(latestDelayMs);
        if (table.isEmpty()) co_return std::nullopt;
        co_return table.last().toObject().value("id").toInteger();
    }
    bool hasNetwork() const override { return network; }

    void join() {
        joined = true;
        statusHandler(supabase::ChannelStatus::subscribed, std::nullopt);
    }
    void fail() {
        joined = false;
        statusHandler(supabase::ChannelStatus::channelError, QString("boom"));
    }
    void deliver(const QJsonObject& signal) { broadcastHandler(QJsonObject{{"event", "signal"}, {"payload", signal}}); }
    // A row as the server keeps it: by default from "peer" about the call its payload names.
    void addRow(qint64 id, const QJsonValue& payload, const QString& from = "peer", std::optional<QString> callId = {}) {
        table.append(QJsonObject{{"id", id},
                                 {"payload", payload},
                                 {"from_user_id", from},
                                 {"call_id", callId.value_or(payload.toObject().value("callId").toString())}});
    }

    int opens = 0, closes = 0, polls = 0;
    qint64 latestDelayMs = 0;  // how long the server takes to name its newest row
    std::shared_ptr<int> closed = std::make_shared<int>(0);  // read after the transport is gone
    QStringList openedTopics;
    bool joined = false, network = true, broadcastFails = false, insertFails = false;
    QString broadcastReply = "ok";
    BroadcastHandler broadcastHandler;
    StatusHandler statusHandler;
    QList<QJsonObject> inboxSends, inserts;
    QList<QPair<QString, QJsonObject>> broadcasts;
    QJsonArray table;
};

}  // namespace velm::test
