#include "backend/devserver/phoenix_message.h"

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

}  // namespace

QByteArray PhoenixMessage::encode() const {
    const QJsonObject o{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", joinRef}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<PhoenixMessage> parsePhoenixMessage(const QByteArray& text, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("the message is not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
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
