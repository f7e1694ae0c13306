#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// A grouped notification of one incoming message or reaction.
struct IncomingNotification {
    QString conversationId;
    QString body;
    QString messageId;
    QString senderId;
    QString senderName;
    bool isSystemMessage = false;
    bool isMention = false;
    bool isAnnouncement = false;
};

// An automatic media download to start.
struct MediaDownloadRequest {
    std::optional<qint64> epoch;
    QJsonObject encryptionMetadata;
    QString mediaUrl;
    QString messageId;
    QString messageType;
    std::optional<qint64> sizeBytes;
};

// The neighbours of the inbound path that live elsewhere. Each may be empty: the step that
// needs it is then left out (logged where it matters).
struct InboundHooks {
    // Tell the sender this device cannot decrypt the message; not awaited.
    std::function<void(QString messageId)> reportDecryptionFailure;
    std::function<void(QString conversationId, QString userId, qint64 epoch, QString messageId)>
        logGroupMembershipSnapshot;
    // A recipient reported an own message undecryptable: resend it re-encrypted.
    std::function<void(QString messageId)> autoResendAfterDecryptFailure;
    // An own message reached "delivered" or "read": its automatic resends are over.
    std::function<void(QString messageId)> ownMessageDelivered;
    // The notification id shown, none when none was shown.
    std::function<std::optional<QString>(IncomingNotification)> showGroupedNotification;
    std::function<void(QString notificationId, QString messageId)> setReactionScrollTarget;
    std::function<void(QString userId)> syncSenderAvatar;
    // Whether an automatic download of this type and size must wait.
    std::function<bool(QString wireType, std::optional<qint64> sizeBytes)> shouldDeferAutoDownload;
    // The task id, none when the download could not be enqueued.
    std::function<QCoro::Task<std::optional<QString>>(MediaDownloadRequest)> startMediaDownload;
    // The application's lifecycle state, for the log.
    std::function<QString()> lifecycleState;
};

}  // namespace velm::chat
