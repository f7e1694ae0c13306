#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace velm::devserver {

// One channel message of the realtime socket: {topic, event, payload, ref, join_ref}.
struct PhoenixMessage {
    QString topic;
    QString event;
    QJsonObject payload;
    QJsonValue ref = QJsonValue::Null;      // a text, or null for server pushes
    QJsonValue joinRef = QJsonValue::Null;

    QByteArray encode() const;
};

// Longest topic or event name a client may send.
constexpr int kMaxPhoenixNameLength = 255;

// Reads one text frame from a client; nullopt and a reason for anything that is not a
// well-formed message (not JSON, not an object, missing or oversized names, a payload
// that is not an object, refs that are neither text, number nor null).
std::optional<PhoenixMessage> parsePhoenixMessage(const QByteArray& text, QString* error);

// The server's answer to a client message: phx_reply with {status, response}.
PhoenixMessage phoenixReply(const PhoenixMessage& to, const QString& status, const QJsonObject& response = {});

}  // namespace velm::devserver
