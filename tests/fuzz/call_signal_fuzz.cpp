// Fuzz target: call signals as the other account's broadcasts and table rows bring them.
// The first byte picks the form: raw JSON text, or an object built from the signal keys
// with values of every JSON kind, so that most objects are nearly valid signals. A signal
// either parses to null, is refused for a type or call id that is not a text, or survives
// its own wire form; its log text never shows a description or a candidate.
#include "velm_chat/models/call.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using velm::chat::CallSignal;

const char* const kKeys[] = {"signalType", "type", "callId", "callerId", "calleeId", "callerDisplayName",
                             "callerAvatarUrl", "conversationId", "tsMs", "sdp", "isRebuild", "candidate",
                             "sdpMid", "sdpMLineIndex", "reason", "byDeviceId", "action", "sigId"};
const char* const kTypes[] = {"call:invite", "call:ringing", "call:offer", "call:answer", "call:ice", "call:reject",
                              "call:hangup", "call:busy", "call:cancel", "call:handled", "call:restart-needed",
                              "Call:Invite", ""};

QJsonValue valueOf(uint8_t pick, uint8_t extra) {
    switch (pick % 12) {
        case 0: return QJsonValue::Null;
        case 1: return true;
        case 2: return false;
        case 3: return double(int8_t(extra));
        case 4: return double(extra) * 1e17;
        case 5: return double(extra) / 7.0;
        case 6: return -double(extra) * 1e300;
        case 7: return QString::fromLatin1(kTypes[extra % (sizeof kTypes / sizeof *kTypes)]);
        case 8: return QStringLiteral("X-SECRET-%1").arg(extra);
        case 9: return QJsonArray{extra};
        case 10: return QJsonObject{{"sdp", "X-SECRET-nested"}};
        default: return QString();
    }
}

// Every value under a key that carries a description or a candidate is a redaction mark.
bool onlyRedactedSecrets(const QJsonValue& value, int depth) {
    if (value.isArray()) {
        for (const auto& item : value.toArray()) {
            if (!onlyRedactedSecrets(item, depth + 1)) return false;
        }
    }
    if (!value.isObject()) return true;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("sdp") || it.key() == QLatin1String("candidate")) {
            if (!it->toString().startsWith(QLatin1String("<redacted"))) return false;
        } else if (!onlyRedactedSecrets(*it, depth + 1)) {
            return false;
        }
    }
    return true;
}

QJsonObject built(const uint8_t* data, size_t size) {
    QJsonObject o;
    for (size_t i = 1; i + 2 < size; i += 3) {
        o.insert(QLatin1String(kKeys[data[i] % (sizeof kKeys / sizeof *kKeys)]), valueOf(data[i + 1], data[i + 2]));
    }
    return o;
}

void check(const QJsonObject& object) {
    velm::chat::CallSignalPtr signal;
    try {
        signal = CallSignal::fromJson(object, 42);
    } catch (const velm::chat::CallSignalTypeError&) {
        return;
    }
    const QJsonDocument log = QJsonDocument::fromJson(velm::chat::redactedSignalText(object).toUtf8());
    if (!log.isObject() || !onlyRedactedSecrets(log.object(), 0)) std::abort();
    if (!signal) return;
    const QJsonObject wire = signal->toJson();
    if (wire.value("signalType").toString() != signal->signalType() || wire.value("callId").toString() != signal->callId()) {
        std::abort();
    }
    const auto again = CallSignal::fromJson(wire, 7);
    if (!again || again->toJson() != wire) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        check(built(data, size));
    } else {
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
        if (doc.isObject()) check(doc.object());
    }
    return 0;
}
