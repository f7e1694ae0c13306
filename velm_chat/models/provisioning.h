#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velm::chat {

// A link offer or code that cannot be used; the message is the sentence shown to the user.
class ProvisioningFormatError : public std::runtime_error {
public:
    explicit ProvisioningFormatError(const QString& sentence) : std::runtime_error(sentence.toStdString()) {}
    QString sentence() const { return QString::fromStdString(what()); }
};

// The phases of one linking run; the screens branch on this order.
enum class ProvisioningPhase { idle, offering, awaitingScan, sasPending, sending, linked, expired, failed };
QString provisioningPhaseName(ProvisioningPhase phase);

// The new device's link offer: shown as a QR code (its URI) and as the bare 8-character code.
class ProvisioningOffer {
public:
    static constexpr int kVersion = 2;
    static constexpr qint64 kLifetimeSeconds = 180;
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

    ProvisioningOffer(QString rid, QString userId, QString deviceId, QString ephPubNew, QDateTime expiresAt,
                      QString platform = QStringLiteral("unknown"), std::optional<QString> displayName = std::nullopt);

    int v() const { return kVersion; }
    const QString& rid() const { return rid_; }
    const QString& userId() const { return userId_; }
    const QString& deviceId() const { return deviceId_; }
    const QString& ephPubNew() const { return ephPubNew_; }
    const QString& platform() const { return platform_; }
    const std::optional<QString>& displayName() const { return displayName_; }
    const QDateTime& expiresAt() const { return expiresAt_; }

    QJsonObject toJson() const;
    // own user id: the receiving device's account id.
    static ProvisioningOffer fromJson(const QJsonObject& json, const QString& ownUserId);
    QString toUri() const;
    static ProvisioningOffer fromUri(const QString& text);
    // A URI or a bare typed code.
    static ProvisioningOffer parseLinkText(const QString& text);

    static std::optional<QString> normaliseRid(const QString& text);
    static QString formatConfirmationNumber(const QString& text);
    // The key decoding rule: 65 bytes beginning 0x04; subject names what was read.
    static QByteArray decodeKey(const QString& text, const QString& subject);

    bool isExpired() const;
    qint64 timeRemainingMs() const;
    bool isSameDeviceAs(const std::optional<QString>& deviceId) const;
    QByteArray ephPubNewBytes() const;

    bool operator==(const ProvisioningOffer& other) const;
    QString debugText() const;

private:
    QString rid_;
    QString userId_;
    QString deviceId_;
    QString ephPubNew_;
    QString platform_;
    std::optional<QString> displayName_;
    QDateTime expiresAt_;
};

size_t qHash(const ProvisioningOffer& offer, size_t seed = 0);

// Any base64 form of a linking field: standard or url alphabet, with or without "=", broken
// across lines. None when it is not base64; lengthImpossible tells a length no base64 has.
std::optional<QByteArray> decodeLinkBase64(const QString& text, bool* lengthImpossible = nullptr);

// The outcome of a linking run on the new device.
struct ProvisioningResult {
    bool success = false;
    std::optional<QString> keyId;
    std::optional<QString> historyTransferKey;
    std::optional<QString> error;

    static ProvisioningResult succeeded(QString keyId, std::optional<QString> historyTransferKey);
    static ProvisioningResult failure(QString error);
    bool hasHistoryTransferKey() const { return historyTransferKey && !historyTransferKey->isEmpty(); }
    QString debugText() const;
};

namespace provisioning_text {
inline const QString kNotALinkCode = QStringLiteral(
    "That is not a velm linking code. On the other device, open velm and choose \"Link a device\" to show the right code.");
inline const QString kWrongTypedCode = QStringLiteral(
    "That code is not right. It is 8 letters and numbers, shown under the square code on the device you are adding.");
inline const QString kDamagedCode = QStringLiteral("That linking code is damaged. Ask the other device for a new code.");
inline const QString kDamagedMessage =
    QStringLiteral("That linking message is damaged. Ask the other device for a new code.");
inline const QString kOlderVersion =
    QStringLiteral("That device is running an older version of velm. Update it, then try again.");
inline const QString kNewerVersion =
    QStringLiteral("That device is running a newer version of velm. Update this app, then try again.");
inline const QString kNoAccount = QStringLiteral(
    "That linking message did not say which account it was for. Start again on the other device.");
}  // namespace provisioning_text

}  // namespace velm::chat
