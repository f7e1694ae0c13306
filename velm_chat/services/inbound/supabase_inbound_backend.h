#pragma once

#include "velm_chat/services/inbound/inbound_backend.h"

namespace velm::chat {

class DeviceRegistryService;
class EncryptionService;

// The inbound path's backend over this thread's backend client, through the resilient
// query wrapper.
class SupabaseInboundBackend final : public InboundBackend {
public:
    // devices: none means the installed registry service.
    explicit SupabaseInboundBackend(EncryptionService& encryption, DeviceRegistryService* devices = nullptr)
        : encryption_(encryption), devices_(devices) {}

    QCoro::Task<std::optional<QJsonObject>> fetchSenderProfile(QString userId) override;
    QCoro::Task<std::optional<QJsonObject>> fetchOwnParticipantRow(QString conversationId, QString userId) override;
    QCoro::Task<QStringList> fetchActiveAdminIds(QString conversationId) override;
    QCoro::Task<std::optional<QString>> fetchDirectPeer(QString conversationId, QString userId) override;
    QCoro::Task<QJsonArray> fetchMessageRows(QStringList ids) override;
    QCoro::Task<std::optional<QString>> thisDeviceId(QString userId) override;
    QCoro::Task<QList<LinkedDevice>> listDevices(QString userId) override;
    QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject> rows) override;

private:
    EncryptionService& encryption_;
    DeviceRegistryService* devices_;
};

}  // namespace velm::chat
