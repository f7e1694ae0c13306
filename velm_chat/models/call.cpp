/*
 * Turns received JSON objects into typed call signals and back, names the call enums for logs and
 * for the wire, and makes changed copies of a call. A received object enters at
 * CallSignal::fromJson, which reads type and call id first and hands the rest to parseKind; that
 * picks the class and pulls its fields through Reader. A bad field surfaces as Malformed and ends
 * as a null signal, while a type or call id that is not a text reaches the caller as
 * CallSignalTypeError. On the way out, the toJson methods start from baseJson and add their own
 * fields. The redaction for log lines works on the raw object, so it also serves objects that
 * fromJson refuses.
 */
#include "velm_chat/models/call.h"

#include "velm_chat/models/enum_names.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace velm::chat {

namespace {

// The names carry no enumerators, so only their position ties them to a value: this list and the
// three below follow the declaration order in call.h and have to change together with it. The
// table is built on the first call and kept.
const EnumNames<CallDirection>& directionNames() {
    static const EnumNames<CallDirection> names(QStringLiteral("CallDirection"), {"outgoing", "incoming"});
    return names;
}
const EnumNames<CallState>& stateNames() {
    static const EnumNames<CallState> names(QStringLiteral("CallState"), {"ringing", "connecting", "connected", "ended"});
    return names;
}
const EnumNames<CallEndReason>& reasonNames() {
    static const EnumNames<CallEndReason> names(
        QStringLiteral("CallEndReason"),
        {"callerHangup", "calleeHangup", "remoteHangup", "declined", "cancelled", "busy", "missed", "timeout", "iceFailed",
         "permissionDenied", "appKilledDuringCall", "blocked", "unknown"});
    return names;
}
const EnumNames<CallKitEventType>& callKitNames() {
    static const EnumNames<CallKitEventType> names(
        QStringLiteral("CallKitEventType"), {"accepted", "declined", "ended", "toggleMute", "timeout", "voipTokenUpdated",
                                             "callbackTapped", "incoming", "audioSessionActivated"});
    return names;
}

// For debug texts only: a missing text and the literal text "null" print the same.
QString orNull(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

// A field of a received signal that is not what its kind needs.
struct Malformed {};

// Reads the fields of one signal and throws Malformed for a wrong one, so parseKind needs no error
// path of its own. It keeps a reference to the object and must not outlive it; fromJson uses it as
// a temporary within one call.
class Reader {
public:
    explicit Reader(const QJsonObject& json) : json_(json) {}

    QString required(const char* key) const {
        // A missing key gives an undefined value, which is not a string either, so absent, null
        // and wrongly typed all end here. An empty text passes.
        const QJsonValue v = json_.value(QLatin1String(key));
        if (!v.isString()) throw Malformed{};
        return v.toString();
    }
    std::optional<QString> optionalText(const char* key) const {
        const QJsonValue v = json_.value(QLatin1String(key));
        // Absent and null both mean "not given"; any other value that is not a text spoils the
        // whole signal instead of being ignored.
        if (v.isUndefined() || v.isNull()) return std::nullopt;
        if (!v.isString()) throw Malformed{};
        return v.toString();
    }
    // The fallback stands in for a missing or null field only; an empty text that was sent stays
    // empty.
    QString text(const char* key, const QString& fallback) const { return optionalText(key).value_or(fallback); }
    // Any JSON number, truncated toward zero; one past the integer's range is malformed.
    std::optional<qint64> optionalInteger(const char* key, qint64 min, qint64 max) const {
        const QJsonValue v = json_.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return std::nullopt;
        if (!v.isDouble()) throw Malformed{};
        // toInteger returns this value when the number is not a whole one that fits 64 bits, which
        // sends the number through the double path below.
        constexpr qint64 kNotExact = std::numeric_limits<qint64>::min();
        qint64 n = v.toInteger(kNotExact);
        if (n == kNotExact) {
            // The cut comes before the range check: 3.7 becomes 3, -3.7 becomes -3, and
            // 2147483647.5 still fits an int limit. The negated condition also refuses NaN, which
            // compares false with everything.
            const double d = std::trunc(v.toDouble());
            if (!(d >= double(min) && d <= double(max))) throw Malformed{};
            n = qint64(d);
        }
        // Whole numbers skip the block above and get their only range check here. It also matters
        // after that block: the invite's lower limit, one above the smallest qint64, rounds to
        // -2^63 as a double, so -2^63 passes the first check and is refused by this one.
        if (n < min || n > max) throw Malformed{};
        return n;
    }

private:
    const QJsonObject& json_;
};

// The value of a key that must be a text when it is there at all.
std::optional<QString> identityText(const QJsonObject& json, const char* key) {
    const QJsonValue v = json.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    // Not a Malformed, so fromJson does not turn it into null; the caller has to handle it.
    if (!v.isString()) throw CallSignalTypeError(std::string("call signal: \"") + key + "\" is not a text");
    return v.toString();
}

// Picks the class by comparing the type with each kType. Returns null for an unknown type and lets
// Malformed pass to fromJson, so callers see the same null for both. A new signal kind needs its
// branch here, or it is dropped on receipt.
CallSignalPtr parseKind(const QString& type, const QString& callId, const Reader& r, const QJsonObject& json,
                        qint64 nowMs) {
    if (type == QLatin1String(CallInviteSignal::kType)) {
        QString callerId = r.required("callerId");
        QString calleeId = r.required("calleeId");
        QString name = r.text("callerDisplayName", {});
        auto avatar = r.optionalText("callerAvatarUrl");
        QString conversationId = r.required("conversationId");
        // Only a missing or null time is replaced by the receiver's clock; a time sent as text
        // makes the invite malformed.
        const qint64 ts = r.optionalInteger("tsMs", std::numeric_limits<qint64>::min() + 1,
                                            std::numeric_limits<qint64>::max())
                              .value_or(nowMs);
        return std::make_shared<CallInviteSignal>(callId, callerId, calleeId, name, avatar, conversationId, ts);
    }
    if (type == QLatin1String(CallRingingSignal::kType)) return std::make_shared<CallRingingSignal>(callId);
    if (type == QLatin1String(CallOfferSignal::kType)) {
        // Read past Reader on purpose of leniency: only JSON true counts, and a missing flag, 1 or
        // "true" means false without refusing the offer.
        return std::make_shared<CallOfferSignal>(callId, r.required("sdp"), json.value(QLatin1String("isRebuild")) == true);
    }
    if (type == QLatin1String(CallAnswerSignal::kType)) return std::make_shared<CallAnswerSignal>(callId, r.required("sdp"));
    if (type == QLatin1String(CallIceSignal::kType)) {
        QString candidate = r.required("candidate");
        auto mid = r.optionalText("sdpMid");
        // Limiting the index to int's range here is what lets the cast below keep its value. A
        // missing index stays empty, distinct from index 0.
        const auto index = r.optionalInteger("sdpMLineIndex", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        return std::make_shared<CallIceSignal>(callId, candidate, mid,
                                               index ? std::optional<int>(int(*index)) : std::nullopt);
    }
    // When no reason was sent, these four kinds take the same default text that their constructors
    // declare in call.h; keep the two places in step.
    if (type == QLatin1String(CallRejectSignal::kType)) return std::make_shared<CallRejectSignal>(callId, r.text("reason", "declined"));
    if (type == QLatin1String(CallHangupSignal::kType)) return std::make_shared<CallHangupSignal>(callId, r.text("reason", "hangup"));
    if (type == QLatin1String(CallBusySignal::kType)) return std::make_shared<CallBusySignal>(callId, r.text("reason", "busy"));
    if (type == QLatin1String(CallCancelSignal::kType)) return std::make_shared<CallCancelSignal>(callId, r.text("reason", "cancelled"));
    if (type == QLatin1String(CallHandledElsewhereSignal::kType)) {
        // A missing device id becomes an empty text, so the signal is still delivered.
        QString by = r.text("byDeviceId", {});
        return std::make_shared<CallHandledElsewhereSignal>(callId, by, r.text("action", "answered"));
    }
    if (type == QLatin1String(CallRestartNeededSignal::kType)) return std::make_shared<CallRestartNeededSignal>(callId);
    return nullptr;
}

// Names are compared exactly and with case. A new field that carries a session description or a
// candidate has to be added here, or log lines will show it whole. sdpMid and sdpMLineIndex do not
// match and stay readable.
bool isSecretKey(const QString& key) {
    return key == QLatin1String("sdp") || key == QLatin1String("candidate") || key == QLatin1String("sdpOffer") ||
           key == QLatin1String("caller_sdp_offer");
}

// Declared ahead because objects and values redact each other recursively.
QJsonValue redacted(const QJsonValue& value, int depth);

QJsonObject redactedObject(const QJsonObject& object, int depth) {
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The key decides before the value is looked at, so an object or array under such a key is
        // replaced whole. A text leaves its length in UTF-16 units: "v=0" under "sdp" becomes
        // "<redacted 3 chars>".
        if (isSecretKey(it.key())) {
            out.insert(it.key(), it->isString() ? QStringLiteral("<redacted %1 chars>").arg(it->toString().size())
                                                : QStringLiteral("<redacted>"));
        } else {
            out.insert(it.key(), redacted(*it, depth + 1));
        }
    }
    return out;
}

QJsonValue redacted(const QJsonValue& value, int depth) {
    // Bounds the recursion on deeply nested input. The outermost object is depth 0 and its values
    // depth 1, so an object at depth 32 is still walked, but its values, at 33, are replaced,
    // plain ones included.
    if (depth > 32) return QStringLiteral("<too deep>");
    if (value.isObject()) return redactedObject(value.toObject(), depth);
    if (value.isArray()) {
        QJsonArray out;
        for (const auto& item : value.toArray()) out.append(redacted(item, depth + 1));
        return out;
    }
    return value;
}

}  // namespace

// These texts are separate from the debug names ("caller_hangup" here, "callerHangup" there), so
// renaming an enumerator must leave them alone. The switch has no default, which lets a compiler
// warn about an enumerator without a case; the last return serves a value outside the enum.
QString callEndReasonWireName(CallEndReason reason) {
    switch (reason) {
        case CallEndReason::callerHangup: return QStringLiteral("caller_hangup");
        case CallEndReason::calleeHangup: return QStringLiteral("callee_hangup");
        case CallEndReason::remoteHangup: return QStringLiteral("remote_hangup");
        case CallEndReason::declined: return QStringLiteral("declined");
        case CallEndReason::cancelled: return QStringLiteral("cancelled");
        case CallEndReason::busy: return QStringLiteral("busy");
        case CallEndReason::missed: return QStringLiteral("missed");
        case CallEndReason::timeout: return QStringLiteral("timeout");
        case CallEndReason::iceFailed: return QStringLiteral("ice_failed");
        case CallEndReason::permissionDenied: return QStringLiteral("permission_denied");
        case CallEndReason::appKilledDuringCall: return QStringLiteral("app_killed_during_call");
        case CallEndReason::blocked: return QStringLiteral("blocked");
        case CallEndReason::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

QString debugText(CallDirection value) { return directionNames().toString(value); }
QString debugText(CallState value) { return stateNames().toString(value); }
QString debugText(CallEndReason value) { return reasonNames().toString(value); }
QString debugText(CallKitEventType value) { return callKitNames().toString(value); }

// For the doubly optional fields, an empty outer optional keeps the old value and a set outer with
// an empty inner clears it. Assigning std::nullopt to changes.endedAt therefore keeps the end
// time; assigning std::optional<QDateTime>{} removes it. Ids, peer data, direction and start time
// have no entry in Changes and carry over.
Call Call::copyWith(const Changes& changes) const {
    Call copy = *this;
    if (changes.state) copy.state = *changes.state;
    if (changes.endReason) copy.endReason = *changes.endReason;
    if (changes.answeredAt) copy.answeredAt = *changes.answeredAt;
    if (changes.connectedAt) copy.connectedAt = *changes.connectedAt;
    if (changes.endedAt) copy.endedAt = *changes.endedAt;
    if (changes.peerRinging) copy.peerRinging = *changes.peerRinging;
    if (changes.isReconnecting) copy.isReconnecting = *changes.isReconnecting;
    return copy;
}

QString Call::debugText() const {
    // The chat:: is needed: inside this member the plain name finds Call::debugText, which hides
    // the free overloads.
    return QStringLiteral("Call(id=") + id + QStringLiteral(", dir=") + chat::debugText(direction) +
           QStringLiteral(", state=") + chat::debugText(state) + QStringLiteral(", peer=") + orNull(peerName) +
           QStringLiteral(", end=") + (endReason ? chat::debugText(*endReason) : QStringLiteral("null")) + QLatin1Char(')');
}

// what_ is built by calling debugText() on the half-made object. That works because reason_ and
// message_ are declared before what_ and so are already set; keep that order in the class.
CallException::CallException(CallEndReason reason, QString message)
    : reason_(reason), message_(std::move(message)), what_(debugText().toStdString()) {}

QString CallException::debugText() const {
    return QStringLiteral("CallException(") + chat::debugText(reason_) + QStringLiteral("): ") + message_;
}

// The body is left out of the text, so its contents do not reach a log through here.
QString CallKitEvent::debugText() const {
    return QStringLiteral("CallKitEvent(") + chat::debugText(type) + QStringLiteral(", callId=") + orNull(callId) +
           QLatin1Char(')');
}

CallSignal::CallSignal(QString signalType, QString callId) : signalType_(std::move(signalType)), callId_(std::move(callId)) {}

QJsonObject CallSignal::baseJson() const {
    return QJsonObject{{QStringLiteral("signalType"), signalType_}, {QStringLiteral("callId"), callId_}};
}

CallSignalPtr CallSignal::fromJson(const QJsonObject& json, qint64 nowMs) {
    std::optional<QString> type = identityText(json, "signalType");
    // "type" is consulted only when "signalType" is missing or null. An empty "signalType" counts
    // as given and matches no kind, so the result is null.
    if (!type) type = identityText(json, "type");
    // Read before the type is tested, so a call id such as 5 throws even when the object has no
    // type at all.
    const std::optional<QString> callId = identityText(json, "callId");
    if (!type || !callId) return nullptr;
    try {
        return parseKind(*type, *callId, Reader(json), json, nowMs);
    } catch (const Malformed&) {
        return nullptr;
    }
}

CallInviteSignal::CallInviteSignal(QString callId, QString callerId_, QString calleeId_, QString callerDisplayName_,
                                   std::optional<QString> callerAvatarUrl_, QString conversationId_, qint64 tsMs_)
    : CallSignal(QLatin1String(kType), std::move(callId)),
      callerId(std::move(callerId_)),
      calleeId(std::move(calleeId_)),
      callerDisplayName(std::move(callerDisplayName_)),
      callerAvatarUrl(std::move(callerAvatarUrl_)),
      conversationId(std::move(conversationId_)),
      tsMs(tsMs_) {}

QJsonObject CallInviteSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("callerId"), callerId);
    o.insert(QStringLiteral("calleeId"), calleeId);
    o.insert(QStringLiteral("callerDisplayName"), callerDisplayName);
    // Left out when there is none, which optionalText reads back as none. The "kind" below is a
    // fixed text that parseKind does not read.
    if (callerAvatarUrl) o.insert(QStringLiteral("callerAvatarUrl"), *callerAvatarUrl);
    o.insert(QStringLiteral("conversationId"), conversationId);
    o.insert(QStringLiteral("kind"), QStringLiteral("audio"));
    o.insert(QStringLiteral("tsMs"), tsMs);
    return o;
}

CallRingingSignal::CallRingingSignal(QString callId) : CallSignal(QLatin1String(kType), std::move(callId)) {}
QJsonObject CallRingingSignal::toJson() const { return baseJson(); }

CallOfferSignal::CallOfferSignal(QString callId, QString sdp_, bool isRebuild_)
    : CallSignal(QLatin1String(kType), std::move(callId)), sdp(std::move(sdp_)), isRebuild(isRebuild_) {}

QJsonObject CallOfferSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("sdp"), sdp);
    o.insert(QStringLiteral("sdpType"), QStringLiteral("offer"));
    // Written only when true, since the reader takes a missing flag as false.
    if (isRebuild) o.insert(QStringLiteral("isRebuild"), true);
    return o;
}

CallAnswerSignal::CallAnswerSignal(QString callId, QString sdp_)
    : CallSignal(QLatin1String(kType), std::move(callId)), sdp(std::move(sdp_)) {}

QJsonObject CallAnswerSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("sdp"), sdp);
    o.insert(QStringLiteral("sdpType"), QStringLiteral("answer"));
    return o;
}

CallIceSignal::CallIceSignal(QString callId, QString candidate_, std::optional<QString> sdpMid_,
                             std::optional<int> sdpMLineIndex_)
    : CallSignal(QLatin1String(kType), std::move(callId)),
      candidate(std::move(candidate_)),
      sdpMid(std::move(sdpMid_)),
      sdpMLineIndex(sdpMLineIndex_) {}

QJsonObject CallIceSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("candidate"), candidate);
    if (sdpMid) o.insert(QStringLiteral("sdpMid"), *sdpMid);
    // Tests whether an index is present, not its value, so index 0 is sent.
    if (sdpMLineIndex) o.insert(QStringLiteral("sdpMLineIndex"), *sdpMLineIndex);
    return o;
}

CallReasonSignal::CallReasonSignal(QString signalType, QString callId, QString reason_)
    : CallSignal(std::move(signalType), std::move(callId)), reason(std::move(reason_)) {}

// Shared by reject, hangup, busy and cancel; an empty reason is written too, so the receiver does
// not put its default in its place.
QJsonObject CallReasonSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("reason"), reason);
    return o;
}

CallRejectSignal::CallRejectSignal(QString callId, QString reason)
    : CallReasonSignal(QLatin1String(kType), std::move(callId), std::move(reason)) {}
CallHangupSignal::CallHangupSignal(QString callId, QString reason)
    : CallReasonSignal(QLatin1String(kType), std::move(callId), std::move(reason)) {}
CallBusySignal::CallBusySignal(QString callId, QString reason)
    : CallReasonSignal(QLatin1String(kType), std::move(callId), std::move(reason)) {}
CallCancelSignal::CallCancelSignal(QString callId, QString reason)
    : CallReasonSignal(QLatin1String(kType), std::move(callId), std::move(reason)) {}

CallHandledElsewhereSignal::CallHandledElsewhereSignal(QString callId, QString byDeviceId_, QString action_)
    : CallSignal(QLatin1String(kType), std::move(callId)), byDeviceId(std::move(byDeviceId_)), action(std::move(action_)) {}

QJsonObject CallHandledElsewhereSignal::toJson() const {
    QJsonObject o = baseJson();
    o.insert(QStringLiteral("byDeviceId"), byDeviceId);
    o.insert(QStringLiteral("action"), action);
    return o;
}

CallRestartNeededSignal::CallRestartNeededSignal(QString callId) : CallSignal(QLatin1String(kType), std::move(callId)) {}
QJsonObject CallRestartNeededSignal::toJson() const { return baseJson(); }

QString redactedSignalText(const QJsonObject& json) {
    // Compact form keeps the result on one line. Depth starts at 0 for the outermost object, whose
    // own keys are checked as well.
    return QString::fromUtf8(QJsonDocument(redactedObject(json, 0)).toJson(QJsonDocument::Compact));
}

}  // namespace velm::chat
