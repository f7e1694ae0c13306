#pragma once

#include "velm_chat/models/linked_device.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// What the inbound path reads from and tells the backend. Every call throws on failure.
class InboundBackend {
public:
    virtual ~InboundBackend() = default;
    // "id, username, display_name" of a profile; none when the backend has none (one try, 3 s).
    virtual QCoro::Task<std::optional<QJsonObject>> fetchSenderProfile(QString userId) = 0;
    // "joined_at, invite_status" of the user's participant row without left_at; none without one
    // (two tries of 10 s).
    virtual QCoro::Task<std::optional<QJsonObject>> fetchOwnParticipantRow(QString conversationId, QString userId) = 0;
    // The group's active admins as the server names them.
    virtual QCoro::Task<QStringList> fetchActiveAdminIds(QString conversationId) = 0;
    // The other active member of a two-member conversation; none when there is none.
    virtual QCoro::Task<std::optional<QString>> fetchDirectPeer(QString conversationId, QString userId) = 0;
    // Whole messages rows with these ids.
    virtual QCoro::Task<QJsonArray> fetchMessageRows(QStringList ids) = 0;
    // This device's id in the registry; none before it has one.
    virtual QCoro::Task<std::optional<QString>> thisDeviceId(QString userId) = 0;
    virtual QCoro::Task<QList<LinkedDevice>> listDevices(QString userId) = 0;
    // One status batch; the server's answer.
    virtual QCoro::Task<QJsonObject> updateMessageStatusBatch(QList<QJsonObject> rows) = 0;
};

}  // namespace velm::chat
