/*
 * Plays the server and the receiving side around a messaging service, so that a test can fire
 * events by hand and read back what the service did with them. The service gets its channels from
 * a fake factory and registers callbacks there; a test then reports a status or emits a row or
 * broadcast, and the callbacks run within that call. What the service passes on ends up in the
 * vectors and counters of the inbound and sync fakes. The fixture owns all of these and wires them
 * in before a test initializes the service.
 */
#pragma once

#include "supabase/errors.h"
#include "tests/support/encryption_accounts.h"
#include "tests/velm_chat/services/delivery_fixture.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/network/supabase_query_service.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velm::test {

// A channel that records what the service did with it; the test reports its statuses.
class FakeChannel final : public chat::MessageChannel {
public:
    FakeChannel(QString name, bool isPrivate) : name_(std::move(name)), isPrivate(isPrivate) {}

    QString name() const override { return name_; }
    void onPostgresChanges(supabase::PostgresChangeEvent event, const QString& table, RowCallback callback) override {
        rows.push_back({event, table, std::move(callback)});
    }
    void onBroadcast(const QString& event, BroadcastCallback callback) override {
        broadcasts.push_back({event, std::move(callback)});
    }
    void subscribe(StatusCallback callback) override {
        // One channel object takes one subscription, so a service that joins again has to ask the
        // factory for a new channel.
        if (status) throw std::logic_error("subscribed twice");
        status = std::move(callback);
    }
    bool isJoined() const override { return joined; }
    QCoro::Task<> unsubscribe() override {
        // The registered callbacks stay in place, so a test can still emit on a channel that was
        // left and check that nothing comes of it.
        left = true;
        joined = false;
        co_return;
    }

    // Needs an earlier subscribe(), since calling an empty status callback throws. The joined flag
    // changes first, so a callback that asks isJoined() sees the new state.
    void report(supabase::ChannelStatus s, std::optional<QString> error = std::nullopt) {
        if (s == supabase::ChannelStatus::subscribed) joined = true;
        if (s != supabase::ChannelStatus::subscribed) joined = false;
        status(s, error);
    }
    // Delivers a row change to the listeners registered for it.
    void emitRow(supabase::PostgresChangeEvent event, const QString& table, const QJsonObject& newRow,
                 const QJsonObject& oldRow = {}) {
        supabase::PostgresChangePayload payload;
        payload.schema = "public";
        payload.table = table;
        payload.newRecord = newRow;
        payload.oldRecord = oldRow;
        // Neither joined nor left is checked here. A callback must not register another listener
        // on this channel, because growing the vector would invalidate the loop.
        for (const auto& r : rows) {
            if (r.event == event && r.table == table) r.callback(payload);
        }
    }
    void emitBroadcast(const QString& event, const QJsonObject& payload) {
        for (const auto& b : broadcasts) {
            // The listener gets the whole envelope: emitting "read" with {"v": 1} arrives as
            // {"type": "broadcast", "event": "read", "payload": {"v": 1}}.
            if (b.event == event) b.callback(QJsonObject{{"type", "broadcast"}, {"event", event}, {"payload", payload}});
        }
    }

    struct Row {
        supabase::PostgresChangeEvent event;
        QString table;
        RowCallback callback;
    };
    struct Broadcast {
        QString event;
        BroadcastCallback callback;
    };
    QString name_;
    bool isPrivate;
    bool joined = false;
    // Set by unsubscribe() alone; a reported error or close clears joined but leaves this false.
    bool left = false;
    std::vector<Row> rows;
    std::vector<Broadcast> broadcasts;
    StatusCallback status;
};

class FakeChannels final : public chat::MessageChannelFactory {
public:
    std::shared_ptr<chat::MessageChannel> channel(const QString& name, bool isPrivate) override {
        // Thrown before anything is recorded, so a failed attempt leaves both lists as they were.
        if (failing) throw std::runtime_error("SocketFailure: realtime unreachable");
        auto made = std::make_shared<FakeChannel>(name, isPrivate);
        (isPrivate ? receipts : messages).push_back(made);
        return made;
    }
    // Channels still held (not left) of one kind.
    int live(bool isPrivate) const {
        int n = 0;
        // Counts by left, not joined: of three channels made and two unsubscribed, one is live
        // even if it never joined.
        for (const auto& c : isPrivate ? receipts : messages) n += c->left ? 0 : 1;
        return n;
    }
    // The newest one made, which may already have been left; null before the first.
    std::shared_ptr<FakeChannel> lastMessages() const { return messages.empty() ? nullptr : messages.back(); }
    std::shared_ptr<FakeChannel> lastReceipts() const { return receipts.empty() ? nullptr : receipts.back(); }

    bool failing = false;
    std::vector<std::shared_ptr<FakeChannel>> messages, receipts;
};

class FakeInbound final : public chat::InboundHandlers {
public:
    void handleIncomingMessage(QJsonObject row) override { inserts.push_back(row); }
    void routeMessagesTableUpdate(QJsonObject newRow, QJsonObject oldRow) override { updates.push_back({newRow, oldRow}); }
    void applyReadReceiptBroadcast(QJsonObject payload) override { receipts.push_back(payload); }
    std::size_t processingMessageCount() const override { return processing; }
    void clearProcessingMessages() override { processing = 0; }

    std::vector<QJsonObject> inserts, receipts;
    std::vector<std::pair<QJsonObject, QJsonObject>> updates;
    std::size_t processing = 0;
};

class FakeSync final : public chat::MessageSync {
public:
    QCoro::Task<bool> requestSync() override {
        // Counted before the pass runs, so a pass that fails or is still waiting is included.
        ++syncs;
        if (!pass) co_return true;
        auto running = pass();
        const bool done = co_await std::move(running);
        co_return done;
    }
    // Shares the counter with the other overload but never runs pass.
    QCoro::Task<bool> requestSync(std::optional<qint64>) override {
        ++syncs;
        co_return true;
    }
    bool isSyncing() const override { return false; }
    QCoro::Task<> reconcileMessageStatuses() override {
        ++reconciliations;
        co_return;
    }
    // When set, what a requested pass runs.
    std::function<QCoro::Task<bool>()> pass;
    int syncs = 0;
    int reconciliations = 0;
};

// Account A signed in, a direct chat with B, keys for both on a fake key backend, and a
// messaging service over fake channels and a scripted backend transport.
class MessagingTest : public DeliveryTest {
protected:
    MessagingTest() {
        chat::SupabaseQueryService::reset();
        chat::NetworkHealth::reset();
    }
    ~MessagingTest() override {
        // The service goes first, while the fakes it points to and the shared network state still
        // exist.
        service.reset();
        chat::SupabaseQueryService::reset();
        chat::NetworkHealth::reset();
    }

    chat::MessageServiceDeps deps() {
        chat::MessageServiceDeps d;
        // These lambdas read the fixture's fields at each call, so a test can change user or
        // transportUp while the service runs.
        d.currentUserId = [this] { return user; };
        d.storedUserId = [this]() -> QCoro::Task<std::optional<QString>> { co_return storedUser; };
        d.chatLibraryInitialized = [] { return true; };
        d.encryption = [this] { return std::shared_ptr<chat::EncryptionService>(accountA->freshService()); };
        d.channels = channels;
        d.hasTransport = [this] { return transportUp; };
        d.inForeground = [this] { return foreground; };
        d.activeCallId = [this] { return activeCall; };
        return d;
    }
    chat::MessageService& make() {
        // A second call replaces the service, and references returned earlier dangle.
        service = std::make_unique<chat::MessageService>(chat::DatabaseService::instance(), deps());
        service->setInboundHandlers(&inbound);
        service->setMessageSync(&sync);
        return *service;
    }
    void advance(qint64 ms) { clock.clock.advance(ms); }
    // Needs make() first, as service is null until then.
    void initialize() { run(service->initialize()); }

    std::shared_ptr<FakeEncryptionBackend> keys = std::make_shared<FakeEncryptionBackend>();
    // Both accounts use the one key backend, so keys has to be declared above them.
    std::unique_ptr<TestAccount> accountA = makeAccount(keys, kOwnerA);
    std::unique_ptr<TestAccount> accountB = makeAccount(keys, kOwnerB);
    std::shared_ptr<FakeChannels> channels = std::make_shared<FakeChannels>();
    FakeInbound inbound;
    FakeSync sync;
    std::optional<QString> user = kOwnerA;
    // Kept apart from user so that a test can make the stored id and the current one differ.
    std::optional<QString> storedUser = kOwnerA;
    bool transportUp = true;
    bool foreground = true;
    std::optional<QString> activeCall;
    std::unique_ptr<chat::MessageService> service;
};

}  // namespace velm::test
