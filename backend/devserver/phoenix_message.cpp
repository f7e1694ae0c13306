#include "backend/devserver/phoenix_message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace velm::devserver {
namespace {

std::optional<QJsonValue> readRef(const QJsonValue& value) {
    if (value.isUndefined() || value.isNull()) return QJsonValue(QJsonValue::Null);
    if (value.isString()) {
        if (value.toString().size() > kMaxPhoenixNameLength) return std::nullopt;
        return value;
    }
    if (value.isDouble()) return QJsonValue(QString::number(value.toInteger()));
    return std::nullopt;
}

std::optional<QString> readName(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > kMaxPhoenixNameLength) return std::nullopt;
    return text;
}

// The fields of a message, whichever form it came in.
std::optional<PhoenixMessage> readFields(const QJsonObject& o, QString* error);

}  // namespace

QByteArray PhoenixMessage::encode() const {
    const QJsonObject o{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", joinRef}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray PhoenixMessage::encodeArray() const {
    return QJsonDocument(QJsonArray{joinRef, ref, topic, event, payload}).toJson(QJsonDocument::Compact);
}

std::optional<PhoenixMessage> parsePhoenixMessage(const QByteArray& text, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("the message is not a JSON object");
        return std::nullopt;
    }
    return readFields(doc.object(), error);
}

std::optional<PhoenixMessage> parsePhoenixArray(const QByteArray& text, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 5) {
        *error = QStringLiteral("the message is not a JSON array of five");
        return std::nullopt;
    }
    const QJsonArray a = doc.array();
    return readFields(QJsonObject{{"join_ref", a[0]}, {"ref", a[1]}, {"topic", a[2]}, {"event", a[3]}, {"payload", a[4]}},
                      error);
}

std::optional<BinaryBroadcast> parseBinaryBroadcastPush(const QByteArray& frame, QString* error) {
    constexpr int kHead = 7;  // kind, five lengths, encoding
    const auto* bytes = reinterpret_cast<const uchar*>(frame.constData());
    if (frame.size() < kHead || bytes[0] != 3) {
        *error = QStringLiteral("binary frames carry broadcasts only");
        return std::nullopt;
    }
    if (bytes[6] > 1) {
        *error = QStringLiteral("unknown payload encoding");
        return std::nullopt;
    }
    qsizetype at = kHead;
    QString fields[5];
    for (int i = 0; i < 5; ++i) {
        const int length = bytes[1 + i];
        if (frame.size() - at < length) {
            *error = QStringLiteral("a binary broadcast shorter than its lengths");
            return std::nullopt;
        }
        fields[i] = QString::fromUtf8(frame.mid(at, length));
        at += length;
    }
    BinaryBroadcast b{fields[0], fields[1], fields[2], fields[3], {}, bytes[6] == 1, frame.mid(at)};
    if (b.topic.isEmpty() || b.event.isEmpty()) {
        *error = QStringLiteral("the message needs a topic and an event");
        return std::nullopt;
    }
    if (!fields[4].isEmpty()) {
        const QJsonDocument meta = QJsonDocument::fromJson(fields[4].toUtf8());
        if (!meta.isObject()) {
            *error = QStringLiteral("the metadata must be an object");
            return std::nullopt;
        }
        b.metadata = meta.object();
    }
    if (b.json && !QJsonDocument::fromJson(b.payload).isObject()) {
        *error = QStringLiteral("the payload must be an object");
        return std::nullopt;
    }
    return b;
}

QByteArray encodeChangePush(const QString& topic, const QList<qint64>& bindingIds, const QByteArray& dataJson, bool arrays) {
    QByteArray topicJson = QJsonDocument(QJsonArray{topic}).toJson(QJsonDocument::Compact);
    topicJson = topicJson.mid(1, topicJson.size() - 2);
    QByteArray ids = "[";
    for (qsizetype i = 0; i < bindingIds.size(); ++i) {
        if (i) ids += ',';
        ids += QByteArray::number(bindingIds[i]);
    }
    ids += ']';
    const QByteArray payload = "{\"data\":" + dataJson + ",\"ids\":" + ids + "}";
    if (arrays) return "[null,null," + topicJson + ",\"postgres_changes\"," + payload + "]";
    return "{\"event\":\"postgres_changes\",\"join_ref\":null,\"payload\":" + payload + ",\"ref\":null,\"topic\":" + topicJson +
           "}";
}

QByteArray encodeBinaryBroadcast(const QString& topic, const QString& event, const QByteArray& payload, bool json) {
    const QByteArray t = topic.toUtf8().left(255), e = event.toUtf8().left(255);
    QByteArray frame;
    frame.reserve(5 + t.size() + e.size() + payload.size());
    frame.append(char(4)).append(char(t.size())).append(char(e.size())).append(char(0)).append(char(json ? 1 : 0));
    frame.append(t).append(e).append(payload);
    return frame;
}

namespace {

std::optional<PhoenixMessage> readFields(const QJsonObject& o, QString* error) {
    PhoenixMessage m;
    const auto topic = readName(o.value(QLatin1String("topic")));
    const auto event = readName(o.value(QLatin1String("event")));
    if (!topic || !event) {
        *error = QStringLiteral("the message needs a topic and an event");
        return std::nullopt;
    }
    m.topic = *topic;
    m.event = *event;
    const QJsonValue payload = o.value(QLatin1String("payload"));
    if (payload.isObject()) {
        m.payload = payload.toObject();
    } else if (!payload.isUndefined() && !payload.isNull()) {
        *error = QStringLiteral("the payload must be an object");
        return std::nullopt;
    }
    const auto ref = readRef(o.value(QLatin1String("ref")));
    const auto joinRef = readRef(o.value(QLatin1String("join_ref")));
    if (!ref || !joinRef) {
        *error = QStringLiteral("ref and join_ref must be texts");
        return std::nullopt;
    }
    m.ref = *ref;
    m.joinRef = *joinRef;
    return m;
}

}  // namespace

PhoenixMessage phoenixReply(const PhoenixMessage& to, const QString& status, const QJsonObject& response) {
    PhoenixMessage reply;
    reply.topic = to.topic;
    reply.event = QStringLiteral("phx_reply");
    reply.payload = QJsonObject{{"status", status}, {"response", response}};
    reply.ref = to.ref;
    reply.joinRef = to.joinRef;
    return reply;
}

}  // namespace velm::devserver
