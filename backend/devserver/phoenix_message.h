#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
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
    // The array form of protocol 2.0.0: [join_ref, ref, topic, event, payload].
    QByteArray encodeArray() const;
};

// Longest topic or event name a client may send.
constexpr int kMaxPhoenixNameLength = 255;

// Reads one text frame from a client; nullopt and a reason for anything that is not a
// well-formed message (not JSON, not an object, missing or oversized names, a payload
// that is not an object, refs that are neither text, number nor null).
std::optional<PhoenixMessage> parsePhoenixMessage(const QByteArray& text, QString* error);
// The same for protocol 2.0.0, whose text frames are [join_ref, ref, topic, event, payload].
std::optional<PhoenixMessage> parsePhoenixArray(const QByteArray& text, QString* error);

// A user broadcast in the binary frames of protocol 2.0.0. From a client (kind 3):
// join_ref, ref, topic, event, metadata, and a payload that is JSON or opaque bytes; to a
// client (kind 4) the same without the refs.
struct BinaryBroadcast {
    QString joinRef;
    QString ref;
    QString topic;
    QString event;
    QJsonObject metadata;
    bool json = true;  // the payload bytes are JSON (of an object) rather than opaque
    QByteArray payload;
};
std::optional<BinaryBroadcast> parseBinaryBroadcastPush(const QByteArray& frame, QString* error);
QByteArray encodeBinaryBroadcast(const QString& topic, const QString& event, const QByteArray& payload, bool json);

// A postgres_changes push with the change's data already written out (it is the same for
// every channel), in the object form or, with arrays, the form of protocol 2.0.0.
QByteArray encodeChangePush(const QString& topic, const QList<qint64>& bindingIds, const QByteArray& dataJson, bool arrays);

// The server's answer to a client message: phx_reply with {status, response}.
PhoenixMessage phoenixReply(const PhoenixMessage& to, const QString& status, const QJsonObject& response = {});

}  // namespace velm::devserver
