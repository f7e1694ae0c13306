#pragma once

#include "velm_chat/services/background/push_message.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct BackgroundServices;

// A "notification_trigger" push says only that a conversation has something new: the wake-up
// signs the context in, takes the conversation for 30 s, fetches its new rows over REST and
// hands them to the background ingest; a fetch that fails or finds nothing queues the
// conversation for the next start and shows a generic notification.
namespace wake_signal {

inline constexpr qint64 kLockMs = 30000;
inline constexpr int kFetchCap = 50;
inline constexpr qsizetype kProcessedKept = 100;

struct WakeFields {
    QString conversationId;
    QString senderId;
    QString senderLabel;
    std::optional<QString> messageId;
    QString messageType;
    std::optional<QString> messageEvent;
    std::optional<QString> editedAt;
};

// Errors reach the caller (the handler's guard).
QCoro::Task<> processWakeSignal(PushMessage message, std::shared_ptr<const BackgroundServices> services);

QCoro::Task<> syncMessagesFromServer(WakeFields wake, QString userId, std::shared_ptr<const BackgroundServices> services);

// The generic notification's body by the wake-up's message type.
QString fallbackBody(const QString& messageType);

// This context's lock table (tests).
void resetLocks();

}  // namespace wake_signal

}  // namespace velm::chat
