#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/provisioning.h"
#include "velm_chat/services/network/query_result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
class RealtimeChannel;
class SupabaseClient;
}  // namespace velm::supabase

namespace velm::chat {

class DeviceRegistryService;
class EncryptionService;

// What a device link needs of the program.
struct ProvisioningEnvironment {
    using ResilientQuery = std::function<QCoro::Task<QueryResult<QJsonValue>>(
        QString label, std::function<QCoro::Task<QJsonValue>()> operation, int attempts, qint64 timeoutMs)>;

    std::function<supabase::SupabaseClient&()> client;
    ResilientQuery query;
    std::function<bool()> hasTransport;
    std::function<std::shared_ptr<EncryptionService>()> encryption;
    std::function<DeviceRegistryService*()> registry;
};

// The one device link of this program, as both of its sides share it: the run's number
// (a new start or a cancel makes every older task, timer and frame of it stand down), its
// role, code and account, the relay channel on the account's private topic, the phase, the
// run key and the confirmation number. The side that runs gets the relay's frames and ticks.
class ProvisioningRun : public QObject {
    Q_OBJECT
public:
    enum class Role { newDevice, existingDevice };

    // What a run asks of each side.
    class Side {
    public:
        // A run starts, of either role: forget what the last one's frames left.
        virtual void onRunStarted() = 0;
        virtual void onFrame(quint64 run, const QString& event, const QJsonObject& frame) = 0;
        virtual void onJoined(quint64 run) { (void)run; }
        virtual void onTick(quint64 run) { (void)run; }
        // The relay refused the account's topic too often; the run fails next.
        virtual void onRelayRefused() {}
        // The run ends: stop the side's timers, fail what waits on it, forget its state.
        virtual void endRun() = 0;

    protected:
        ~Side() = default;
    };

    struct KeyRow {
        bool resolved = false;
        std::optional<QString> keyId;
        std::optional<QString> publicKey;
    };

    explicit ProvisioningRun(ProvisioningEnvironment environment, QObject* parent = nullptr);

    // Sides in the order they hear of frames and of the run's end.
    void addSide(Side* side) { sides_.push_back(side); }
    // The owner's going: fails whatever waits and leaves the relay.
    void abandon();

    const ProvisioningEnvironment& env() const { return env_; }
    supabase::SupabaseClient& client() const { return env_.client(); }
    // Whether this device's session is still the account's (ids compare in any case).
    bool isSignedInAs(const QString& userId) const;

    quint64 current() const { return run_; }
    bool isCurrent(quint64 run) const { return run == run_; }
    const std::optional<Role>& role() const { return role_; }
    const QString& userId() const { return userId_; }
    const QString& code() const { return code_; }
    void setCode(const QString& code) { code_ = code; }
    ProvisioningPhase phase() const { return phase_; }
    void setPhase(ProvisioningPhase phase);
    bool isOver() const {
        return phase_ == ProvisioningPhase::linked || phase_ == ProvisioningPhase::expired ||
               phase_ == ProvisioningPhase::failed;
    }
    bool joined() const { return joined_; }

    std::optional<crypto::SecureBytes>& runKey() { return runKey_; }
    const std::optional<crypto::SecureBytes>& runKey() const { return runKey_; }
    const std::optional<QString>& confirmationNumber() const { return confirmationNumber_; }
    void setConfirmationNumber(const QString& number) { confirmationNumber_ = number; }
    bool needsConfirmation() const { return requiresConfirmation_; }
    void setNeedsConfirmation(bool needs) { requiresConfirmation_ = needs; }

    // The result the new device's screen waits on.
    std::shared_ptr<core::Completer<ProvisioningResult>> result() const { return pendingResult_; }
    void openResult() { pendingResult_ = std::make_shared<core::Completer<ProvisioningResult>>(); }
    void completeResult(const ProvisioningResult& result);

    void startRun(Role role, const QString& userId, const QString& code);
    // A start the server refused: the run is nobody's.
    void dropStart();
    void fail(quint64 run, const QString& sentence);
    QCoro::Task<> cancel();
    QCoro::Task<> teardown();

    // Joins the account's topic and ticks: a relay that is not pushable is rebuilt.
    void openRelay(quint64 run);
    void stopTicking() { tick_.cancel(); }
    QCoro::Task<bool> send(quint64 run, QString event, QJsonObject frame);
    void sendDetached(quint64 run, const QString& event, const QJsonObject& frame);

    QCoro::Task<KeyRow> fetchActiveIdentityRow(QString userId);

Q_SIGNALS:
    void phaseChanged(velm::chat::ProvisioningPhase phase);

private:
    void openChannel(quint64 run);
    void onChannelStatus(quint64 run, const supabase::RealtimeChannel* channel, int status, const QString& error);
    void onTick(quint64 run);
    void leaveChannel(std::shared_ptr<supabase::RealtimeChannel> channel);

    ProvisioningEnvironment env_;
    std::vector<Side*> sides_;
    quint64 run_ = 0;
    std::optional<Role> role_;
    ProvisioningPhase phase_ = ProvisioningPhase::idle;
    std::optional<QString> confirmationNumber_;
    bool requiresConfirmation_ = true;
    std::shared_ptr<supabase::RealtimeChannel> channel_;
    std::optional<qint64> channelBuiltAtMs_;
    int rejectedJoins_ = 0;
    bool joined_ = false;
    core::TimerHandle tick_;
    std::shared_ptr<core::Completer<ProvisioningResult>> pendingResult_;
    QString userId_;
    QString code_;
    std::optional<crypto::SecureBytes> runKey_;
};

}  // namespace velm::chat
