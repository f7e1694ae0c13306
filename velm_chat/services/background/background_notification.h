#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

struct BackgroundServices;

// The local notification of one message a wake-up stored.
namespace background_notification {

// The name a row's notification shows: its own sender's stored label (nickname, display
// name, user name); the wake-up's label when that sender is not stored or only as a
// placeholder. A group batch holds rows of several people, and each is named by who wrote it.
QString senderLabelFor(const QString& senderId, const QString& wakeSenderId, const QString& wakeLabel);

// Composes the body and shows it unless the chat is open in the foreground or muted (a
// mention or an announcement is shown in a muted chat).
QCoro::Task<> createNotificationForMessage(QString conversationId, QJsonObject result, QString senderLabel,
                                           std::optional<QString> userId, std::optional<QString> lifecycleState);

QString notificationLineForGroupSystem(const QString& content, const std::optional<QString>& userId,
                                       const QString& label);
bool contentIsGroupSystemPayload(const QString& content);
// The body by the result's type, before the edit prefix.
QString bodyFor(const QJsonObject& result, const std::optional<QString>& userId, const QString& senderLabel);

}  // namespace background_notification

}  // namespace velm::chat
