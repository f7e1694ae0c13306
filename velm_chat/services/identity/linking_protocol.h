#pragma once

#include "core/completer.h"
#include "velm_chat/crypto/secure_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

// What both devices of a link agree on: the relay topic and its frames, the sealed key
// envelope, the timings and limits, and the sentences a link ends with.
namespace velm::chat::linking_protocol {

inline constexpr qint64 kTickMs = 2000;
inline constexpr qint64 kOfferLifetimeMs = 180000;
inline constexpr qint64 kLiveOfferWaitMs = 12000;
inline constexpr qint64 kReadyAckWaitMs = 15000;
inline constexpr qint64 kAckWindowMs = 30000;
inline constexpr qint64 kSendTimeoutMs = 8000;
inline constexpr qint64 kRebuildAfterMs = 10000;
inline constexpr int kMaxRejectedJoins = 3;
inline constexpr int kMaxReadyFrames = 10;
inline constexpr int kMaxEnvelopeFrames = 20;
inline constexpr int kDeviceLimit = 4;

inline const QString kStopped = QStringLiteral(
    "Linking stopped before it finished, so nothing was changed. Keep both screens open and try again.");
inline const QString kDropped = QStringLiteral(
    "The connection dropped before linking finished. Nothing was changed on this device. Check your internet and try "
    "again.");
inline const QString kExpired =
    QStringLiteral("The linking code expired before this finished. Start again to get a new one.");
inline const QString kNotSwitchedOn = QStringLiteral(
    "Device linking is not switched on for this account yet, so nothing was changed. Please try again later, or "
    "contact support.");
inline const QString kTooMany =
    QStringLiteral("Too many linking attempts on this device in the last hour. Wait a while, then try again.");
inline const QString kFull =
    QStringLiteral("This account already has four devices. Remove one from Linked devices, then try again.");
inline const QString kMadeHere = QStringLiteral(
    "That code was made by this device. Show the code on the device you are adding, and scan it with this one.");
inline const QString kUsed = QStringLiteral("That code has already been used. Ask the other device to show a new one.");
inline const QString kUnreachable =
    QStringLiteral("Could not reach the other device. Make sure it is still showing the code, then scan it again.");
inline const QString kNotFinished = QStringLiteral("Linking did not finish and nothing was changed. Please try again.");
inline const QString kWrongKey = QStringLiteral(
    "This device could not confirm it received the right key, so it was not linked and nothing was saved. Try again, "
    "and if it keeps happening, contact support.");

// The account's private relay topic.
inline QString topicFor(const QString& userId) { return QStringLiteral("provision:") + userId; }

QString b64(QByteArrayView bytes);
// A JSON true, or the text "true" in any case.
bool isTrue(const QJsonValue& value);
// A whole number sent as a number or as decimal text.
std::optional<qint64> asInt(const QJsonValue& value);
// The frame of a broadcast message, which arrives wrapped in "payload" or bare.
QJsonObject unwrap(const QJsonObject& message);
// Whether a frame speaks this wire version and belongs to the run of `code`.
bool isRunFrame(const QJsonObject& frame, const QString& code);
// The velm_code of a refused procedure call, from the failure text.
QString velmCode(const QString& error);

// "ready": the existing device's ephemeral point, and whether it read the code by camera.
QJsonObject readyFrame(const QString& code, QByteArrayView ownPoint, bool verified);
// "ready_ack": the new device shows the number.
QJsonObject readyAckFrame(const QString& code);
// "ack": the new device adopted the key.
QJsonObject ackFrame(const QString& code, const QString& deviceId);
// The envelope of the existing device: the account key, its id and a fresh history transfer
// key, sealed under the run key.
QJsonObject sealedEnvelope(const crypto::SecureBytes& runKey, const QString& code, QByteArrayView ownPoint,
                           const QString& userId, const QString& identityScalar, const QString& keyId);
// The envelope's payload object, or nothing when it does not open under the run key.
std::optional<QJsonObject> openEnvelope(const crypto::SecureBytes& runKey, QByteArrayView iv, QByteArrayView sealed);

template <typename T>
QCoro::Task<T> waitOn(std::shared_ptr<core::Completer<T>> completer) {
    if constexpr (std::is_void_v<T>) {
        co_await completer->wait();
    } else {
        T value = co_await completer->wait();
        co_return value;
    }
}

}  // namespace velm::chat::linking_protocol
