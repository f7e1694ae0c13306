/*
 * Puts both sides of device linking behind one object. The constructor builds a new-device side
 * and an existing-device side on the same run, and calls are forwarded to the side they belong to.
 * Confirming is the one step both sides share, so there the run's role decides; cancelling goes to
 * the run itself. Phase changes of the run are passed on as this object's own signal.
 */
#include "velm_chat/services/identity/device_provisioning_service.h"

#include "supabase/supabase_client.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/encryption/supabase_encryption_backend.h"
#include "velm_chat/services/identity/device_registry_service.h"
#include "velm_chat/services/identity/existing_device_linking.h"
#include "velm_chat/services/identity/new_device_linking.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/utils/state_error.h"

namespace velm::chat {

// The client, encryption and registry are given as functions, so each is looked up when a run
// needs it and not when the environment is built. Every call of encryption makes a new service
// with its own backend.
DeviceProvisioningService::Environment DeviceProvisioningService::programEnvironment() {
    Environment env;
    env.client = []() -> supabase::SupabaseClient& { return supabase::SupabaseClient::instance(); };
    env.query = SupabaseEncryptionBackend::throughQueryService();
    env.hasTransport = [] { return NetworkHealth::hasTransport(); };
    env.encryption = [] {
        return std::make_shared<EncryptionService>(
            std::make_shared<SupabaseEncryptionBackend>(SupabaseEncryptionBackend::throughQueryService()));
    };
    env.registry = [] { return DeviceRegistryService::instance(); };
    return env;
}

// run_ is declared before the two sides because both are built from it. They are added to the run
// once both exist.
DeviceProvisioningService::DeviceProvisioningService(Environment environment, QObject* parent)
    : QObject(parent),
      run_(std::move(environment)),
      newDevice_(std::make_unique<NewDeviceLinking>(run_)),
      existingDevice_(std::make_unique<ExistingDeviceLinking>(run_)) {
    run_.addSide(newDevice_.get());
    run_.addSide(existingDevice_.get());
    connect(&run_, &ProvisioningRun::phaseChanged, this, &DeviceProvisioningService::phaseChanged);
}

// The body runs before any member is destroyed, so the run is abandoned while both sides are still
// there.
DeviceProvisioningService::~DeviceProvisioningService() { run_.abandon(); }

DeviceProvisioningService& DeviceProvisioningService::instance() {
    // Allocated once and never deleted, so the destructor does not run for this instance when the
    // program exits.
    static DeviceProvisioningService* service = new DeviceProvisioningService(programEnvironment());
    return *service;
}

bool DeviceProvisioningService::peerAcknowledged() const { return existingDevice_->peerAcknowledged(); }

QCoro::Task<ProvisioningOffer> DeviceProvisioningService::createOffer(QString platform, QString userId) {
    return newDevice_->createOffer(std::move(platform), std::move(userId));
}

QCoro::Task<ProvisioningResult> DeviceProvisioningService::awaitEnvelope(ProvisioningOffer offer) {
    return newDevice_->awaitEnvelope(std::move(offer));
}

QCoro::Task<QString> DeviceProvisioningService::beginLink(ProvisioningOffer offer, QString userId) {
    return existingDevice_->beginLink(std::move(offer), std::move(userId));
}

// On the new device this only confirms; on the existing device it confirms and sends. With any
// other role there is nothing to confirm, and it throws StateError with the kStopped text.
QCoro::Task<> DeviceProvisioningService::confirmAndSend() {
    if (run_.role() == ProvisioningRun::Role::newDevice) {
        auto confirming = newDevice_->confirm();
        co_await std::move(confirming);
        co_return;
    }
    if (run_.role() != ProvisioningRun::Role::existingDevice) throw StateError(linking_protocol::kStopped);
    auto sending = existingDevice_->confirmAndSend();
    co_await std::move(sending);
}

QCoro::Task<> DeviceProvisioningService::cancel() { return run_.cancel(); }

}  // namespace velm::chat
