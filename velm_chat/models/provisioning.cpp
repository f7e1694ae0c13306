#include "velm_chat/models/provisioning.h"

#include "core/clock.h"

#include <QHash>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace velm::chat {

namespace {

// The clock counts microseconds and QDateTime milliseconds, so the division drops anything finer
// than a millisecond.
QDateTime nowUtc() { return QDateTime::fromMSecsSinceEpoch(core::clock().nowMicros() / 1000, Qt::UTC); }

QDateTime fullLifetimeFromNow() { return nowUtc().addSecs(ProvisioningOffer::kLifetimeSeconds); }

QString incomplete(const QString& field) {
    return QStringLiteral("That linking code is incomplete (missing \"") + field +
           QStringLiteral("\"). Ask the other device for a new code.");
}

QString requiredField(const QJsonValue& value, const QString& field) {
    // A missing value, one of another type and a blank text all end up empty, and so get the same
    // message naming the field.
    const QString text = value.isString() ? value.toString().trimmed() : QString();
    if (text.isEmpty()) throw ProvisioningFormatError(incomplete(field));
    return text;
}

QString requiredParameter(const QUrlQuery& query, const QString& field) {
    const QString text = query.hasQueryItem(field) ? query.queryItemValue(field, QUrl::FullyDecoded).trimmed() : QString();
    if (text.isEmpty()) throw ProvisioningFormatError(incomplete(field));
    return text;
}

QString uuidOrDamaged(const QString& text) {
    static const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    // Lowering the case first lets the pattern list only lower-case digits and gives callers one
    // spelling to compare.
    const QString lowered = text.trimmed().toLower();
    if (!uuid.match(lowered).hasMatch()) throw ProvisioningFormatError(provisioning_text::kDamagedCode);
    return lowered;
}

// A JSON "v": an integer as such, another number truncated, a text parsed as an integer.
std::optional<qint64> versionOf(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        // Within this bound, just under 2^53, a double holds every integer exactly. It also keeps
        // the cast below defined, since casting a double too large for qint64 is not.
        if (!std::isfinite(d) || d > 9e15 || d < -9e15) return std::nullopt;
        return qint64(d);
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

}  // namespace

QString provisioningPhaseName(ProvisioningPhase phase) {
    switch (phase) {
    case ProvisioningPhase::idle: return QStringLiteral("idle");
    case ProvisioningPhase::offering: return QStringLiteral("offering");
    case ProvisioningPhase::awaitingScan: return QStringLiteral("awaitingScan");
    case ProvisioningPhase::sasPending: return QStringLiteral("sasPending");
    case ProvisioningPhase::sending: return QStringLiteral("sending");
    case ProvisioningPhase::linked: return QStringLiteral("linked");
    case ProvisioningPhase::expired: return QStringLiteral("expired");
    case ProvisioningPhase::failed: return QStringLiteral("failed");
    }
    // Reached only by a number that is no declared phase.
    return QStringLiteral("idle");
}

// Trims the texts and settles their case, rid upper and ids lower, so that later comparisons can
// be plain. Nothing is validated here; the reading functions check their input before they call
// it.
ProvisioningOffer::ProvisioningOffer(QString rid, QString userId, QString deviceId, QString ephPubNew,
                                     QDateTime expiresAt, QString platform, std::optional<QString> displayName)
    : rid_(rid.trimmed().toUpper()),
      userId_(userId.trimmed().toLower()),
      deviceId_(deviceId.trimmed().toLower()),
      ephPubNew_(ephPubNew.trimmed()),
      platform_(platform.trimmed()),
      displayName_(std::move(displayName)),
      expiresAt_(expiresAt.toUTC()) {}

std::optional<QString> ProvisioningOffer::normaliseRid(const QString& text) {
    const QString upper = text.toUpper();
    const QLatin1String alphabet(kAlphabet);
    QString out;
    out.reserve(8);
    for (QChar c : upper) {
        if (c == u' ' || c == u'-' || c == u'_' || c == u'\t' || c == u'\n') continue;
        // Look-alikes are replaced before the alphabet check, so a typed o is looked up as 0, and
        // i or l as 1.
        if (c == u'O') c = u'0';
        else if (c == u'I' || c == u'L') c = u'1';
        if (!alphabet.contains(c)) return std::nullopt;
        out.append(c);
    }
    // Separators are already gone, so ABCD-EFGH counts as eight characters, not nine.
    if (out.size() != 8) return std::nullopt;
    return out;
}

QString ProvisioningOffer::formatConfirmationNumber(const QString& text) {
    // Six ASCII digits are split in the middle, 123456 becoming 123 456. Any other text comes back
    // unchanged.
    if (text.size() != 6) return text;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return text;
    }
    return text.left(3) + u' ' + text.right(3);
}

QByteArray ProvisioningOffer::decodeKey(const QString& text, const QString& subject) {
    const QString failure = QStringLiteral("Could not read ") + subject +
                            QStringLiteral(". Ask the other device for a new code and try again.");
    const auto decoded = decodeLinkBase64(text);
    // The size is tested before the first byte, so an empty result never reaches at(0). 65 bytes
    // led by 0x04 is the layout of an uncompressed elliptic-curve point with 32-byte coordinates.
    if (!decoded || decoded->size() != 65 || quint8(decoded->at(0)) != 0x04) throw ProvisioningFormatError(failure);
    return *decoded;
}

// Accepts the standard and the URL alphabet, with or without padding and with white space inside,
// by rewriting the text to padded standard base64 before a strict decode. Empty text decodes to
// empty bytes, so callers check the size themselves.
std::optional<QByteArray> decodeLinkBase64(const QString& text, bool* lengthImpossible) {
    QString clean;
    clean.reserve(text.size());
    for (QChar c : text.trimmed()) {
        if (c.isSpace()) continue;
        clean.append(c == u'-' ? u'+' : c == u'_' ? u'/' : c);
    }
    while (clean.endsWith(u'=')) clean.chop(1);
    // Four characters carry three bytes, and one left over carries only six bits, so no data has
    // such a length. A 65-byte key takes 87 characters, remainder 3, and gets one padding sign.
    // The flag is set before the return so the caller can tell this failure from a bad character.
    if (lengthImpossible) *lengthImpossible = clean.size() % 4 == 1;
    if (clean.size() % 4 == 1) return std::nullopt;
    while (clean.size() % 4 != 0) clean.append(u'=');
    // toLatin1 turns a character outside Latin-1 into "?", which the strict decoder refuses.
    auto decoded = QByteArray::fromBase64Encoding(clean.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decoded.decoded;
}

// The user id is not part of the frame; fromJson takes it from the receiving side.
QJsonObject ProvisioningOffer::toJson() const {
    return QJsonObject{{"v", kVersion},
                       {"rid", rid_},
                       {"device_id", deviceId_},
                       {"eph_pub_new", ephPubNew_},
                       {"platform", platform_},
                       {"display_name", displayName_ ? QJsonValue(*displayName_) : QJsonValue(QJsonValue::Null)},
                       {"expires_at", expiresAt_.toString(Qt::ISODateWithMs)}};
}

ProvisioningOffer ProvisioningOffer::fromJson(const QJsonObject& json, const QString& ownUserId) {
    using namespace provisioning_text;
    const auto v = versionOf(json.value(QLatin1String("v")));
    if (!v) throw ProvisioningFormatError(kDamagedMessage);
    // When the version differs from kVersion, a number below 3 is reported as older and any other
    // as newer.
    if (*v != kVersion) throw ProvisioningFormatError(*v < 3 ? kOlderVersion : kNewerVersion);
    const QString userId = ownUserId.trimmed();
    // Checked apart from the UUID test below, so that a missing account gets its own message and
    // not the one for a damaged code.
    if (userId.isEmpty()) throw ProvisioningFormatError(kNoAccount);
    const auto rid = normaliseRid(requiredField(json.value(QLatin1String("rid")), QStringLiteral("rid")));
    if (!rid) throw ProvisioningFormatError(kDamagedMessage);
    const QJsonValue platformValue = json.value(QLatin1String("platform"));
    // An absent or null platform is allowed and later becomes unknown. Another type raises
    // std::invalid_argument, which callers must expect beside ProvisioningFormatError.
    if (!platformValue.isString() && !platformValue.isNull() && !platformValue.isUndefined()) {
        throw std::invalid_argument("offer frame: platform is not a text");
    }
    QString platform = platformValue.toString().trimmed();
    const QString user = uuidOrDamaged(userId);
    const QString device = uuidOrDamaged(requiredField(json.value(QLatin1String("device_id")), QStringLiteral("device_id")));
    const QByteArray key = decodeKey(requiredField(json.value(QLatin1String("eph_pub_new")), QStringLiteral("eph_pub_new")),
                                     QStringLiteral("that linking message"));
    if (platform.isEmpty()) platform = QStringLiteral("unknown");
    const QJsonValue nameValue = json.value(QLatin1String("display_name"));
    if (!nameValue.isString() && !nameValue.isNull() && !nameValue.isUndefined()) {
        throw std::invalid_argument("offer frame: display_name is not a text");
    }
    std::optional<QString> displayName;
    // A blank name counts as no name.
    if (!nameValue.toString().trimmed().isEmpty()) displayName = nameValue.toString().trimmed();
    const QString expiresText = requiredField(json.value(QLatin1String("expires_at")), QStringLiteral("expires_at"));
    QDateTime expires = QDateTime::fromString(expiresText, Qt::ISODateWithMs);
    // The plain ISO form is a second chance, tried only when the first parse fails.
    if (!expires.isValid()) expires = QDateTime::fromString(expiresText, Qt::ISODate);
    if (!expires.isValid()) throw ProvisioningFormatError(kDamagedMessage);
    // The key is encoded again from its bytes, so both base64 alphabets end in one text and offers
    // with the same key compare equal.
    return ProvisioningOffer(*rid, user, device, QString::fromLatin1(key.toBase64()), expires, platform, displayName);
}

QString ProvisioningOffer::toUri() const {
    // Decoding first refuses an offer without a usable key, such as one made from a typed code,
    // before any link is built.
    const QByteArray key = decodeKey(ephPubNew_, QStringLiteral("this device's code"));
    // The URL alphabet without padding avoids +, / and =, which have meanings of their own in an
    // address.
    const QString k = QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("u"), QString::fromLatin1(QUrl::toPercentEncoding(userId_)));
    query.addQueryItem(QStringLiteral("d"), QString::fromLatin1(QUrl::toPercentEncoding(deviceId_)));
    query.addQueryItem(QStringLiteral("k"), k);
    query.addQueryItem(QStringLiteral("r"), QString::fromLatin1(QUrl::toPercentEncoding(rid_)));
    return QStringLiteral("velm://link?") + query.toString(QUrl::FullyEncoded);
}

ProvisioningOffer ProvisioningOffer::fromUri(const QString& text) {
    using namespace provisioning_text;
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("velm") || url.host().toLower() != QLatin1String("link")) {
        throw ProvisioningFormatError(kNotALinkCode);
    }
    const QUrlQuery query(url);
    const auto rid = normaliseRid(requiredParameter(query, QStringLiteral("r")));
    if (!rid) throw ProvisioningFormatError(kDamagedCode);
    const QByteArray key = decodeKey(requiredParameter(query, QStringLiteral("k")), QStringLiteral("that code"));
    const QString user = uuidOrDamaged(requiredParameter(query, QStringLiteral("u")));
    const QString device = uuidOrDamaged(requiredParameter(query, QStringLiteral("d")));
    // The link carries no expiry, platform or name. The lifetime therefore starts when the link is
    // read, not when it was made.
    return ProvisioningOffer(*rid, user, device, QString::fromLatin1(key.toBase64()), fullLifetimeFromNow());
}

ProvisioningOffer ProvisioningOffer::parseLinkText(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) throw ProvisioningFormatError(provisioning_text::kNotALinkCode);
    // A colon or question mark marks the text as an address; anything else is taken as a typed
    // code.
    if (!trimmed.contains(u':') && !trimmed.contains(u'?')) {
        const auto rid = normaliseRid(trimmed);
        if (!rid) throw ProvisioningFormatError(provisioning_text::kWrongTypedCode);
        // A typed code gives only the rid. The ids and key stay empty, so ephPubNewBytes and toUri
        // raise an error on this offer.
        return ProvisioningOffer(*rid, QString(), QString(), QString(), fullLifetimeFromNow());
    }
    return fromUri(trimmed);
}

// The exact moment of expiry already counts as expired, which agrees with timeRemainingMs reaching
// 0 there.
bool ProvisioningOffer::isExpired() const { return !(nowUtc() < expiresAt_); }

qint64 ProvisioningOffer::timeRemainingMs() const { return std::max<qint64>(0, nowUtc().msecsTo(expiresAt_)); }

bool ProvisioningOffer::isSameDeviceAs(const std::optional<QString>& deviceId) const {
    if (!deviceId) return false;
    // The stored id was trimmed and lowered by the constructor, so only the argument needs it
    // here.
    return deviceId->trimmed().toLower() == deviceId_;
}

QByteArray ProvisioningOffer::ephPubNewBytes() const { return decodeKey(ephPubNew_, QStringLiteral("the other device's code")); }

// Expiry is compared as an instant in milliseconds.
bool ProvisioningOffer::operator==(const ProvisioningOffer& other) const {
    return rid_ == other.rid_ && userId_ == other.userId_ && deviceId_ == other.deviceId_ &&
           ephPubNew_ == other.ephPubNew_ && platform_ == other.platform_ && displayName_ == other.displayName_ &&
           expiresAt_.toMSecsSinceEpoch() == other.expiresAt_.toMSecsSinceEpoch();
}

QString ProvisioningOffer::debugText() const {
    // The user id, key and display name are left out of this text.
    return QStringLiteral("ProvisioningOffer(rid: ") + rid_ + QStringLiteral(", device: ") + deviceId_ +
           QStringLiteral(", platform: ") + platform_ + QStringLiteral(", expires: ") +
           expiresAt_.toString(Qt::ISODateWithMs) + u')';
}

size_t qHash(const ProvisioningOffer& offer, size_t seed) {
    // Uses the same fields as equality, with the time at the same millisecond precision, so equal
    // offers hash alike. A missing name and an empty one share a hash but remain unequal, which a
    // hash permits.
    return qHashMulti(seed, offer.v(), offer.rid(), offer.userId(), offer.deviceId(), offer.ephPubNew(), offer.platform(),
                      offer.displayName().value_or(QString()), offer.expiresAt().toMSecsSinceEpoch() * 1000);
}

ProvisioningResult ProvisioningResult::succeeded(QString keyId, std::optional<QString> historyTransferKey) {
    ProvisioningResult r;
    r.success = true;
    r.keyId = std::move(keyId);
    r.historyTransferKey = std::move(historyTransferKey);
    return r;
}

ProvisioningResult ProvisioningResult::failure(QString error) {
    ProvisioningResult r;
    r.error = std::move(error);
    return r;
}

QString ProvisioningResult::debugText() const {
    if (!success) return QStringLiteral("ProvisioningResult.failure(") + error.value_or(QString()) + u')';
    // Tells only whether a history key is there, never its value, so the key does not end up
    // wherever this text is written.
    return QStringLiteral("ProvisioningResult.success(keyId: ") + keyId.value_or(QString()) +
           QStringLiteral(", historyKey: ") + (hasHistoryTransferKey() ? "present" : "absent") + u')';
}

}  // namespace velm::chat
