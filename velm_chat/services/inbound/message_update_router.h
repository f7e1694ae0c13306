#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class InFlightIds;
class MultiDeviceState;
class ServerRowRefresh;
class StatusRetryQueueService;
struct InboundServices;

// Applies an UPDATE of a visible "messages" row locally: the status progress of the user's
// own messages, a direct chat read on another device of the account, the announcement
// flag, and a sender's edit of an unencrypted text. Re-encrypted texts and media go to the
// server-row refresh.
class MessageUpdateRouter {
public:
    // refresh and retryQueue may be none.
    MessageUpdateRouter(InboundServices& services, MultiDeviceState& devices, InFlightIds& serverRefreshInFlightIds,
                        ServerRowRefresh* refresh, StatusRetryQueueService* retryQueue);
    ~MessageUpdateRouter() { *alive_ = false; }
    MessageUpdateRouter(const MessageUpdateRouter&) = delete;
    MessageUpdateRouter& operator=(const MessageUpdateRouter&) = delete;

    // Starts the handlers without waiting for them.
    void route(QJsonObject newRow, QJsonObject oldRow);

    // Each catches its own errors.
    QCoro::Task<> handleMessageStatusUpdate(QJsonObject row);
    QCoro::Task<> queuePendingStatusUpdate(QString messageId, QJsonObject row);
    QCoro::Task<> clearUnreadForDmReadElsewhere(QJsonObject row);
    QCoro::Task<> maybeApplyAnnouncementFlagChangeFromServer(QJsonObject row);
    QCoro::Task<> maybeApplyPlaintextMessageEditFromServer(QJsonObject row);

private:
    InboundServices& services_;
    MultiDeviceState& devices_;
    InFlightIds& serverRefreshInFlightIds_;
    ServerRowRefresh* refresh_;
    StatusRetryQueueService* retryQueue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Marks the tables of the installed chat database changed; errors are ignored.
void markChatTablesChanged();

}  // namespace velm::chat
