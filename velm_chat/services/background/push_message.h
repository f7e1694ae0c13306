#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velm::chat {

// The visible part of a push, when the sender asked for one.
struct PushNotification {
    std::optional<QString> title;
    std::optional<QString> body;
    std::optional<QString> androidChannelId;
    std::optional<QString> androidPriority;
    std::optional<QString> appleBadge;
};

// One push as the push service hands it over. Only the data map (every value a text) and
// the badge drive what happens; the rest is logged.
struct PushMessage {
    std::optional<QString> messageId;
    std::optional<QString> senderId;
    std::optional<QString> from;
    std::optional<QString> category;
    std::optional<QString> collapseKey;
    bool contentAvailable = false;
    bool mutableContent = false;
    std::optional<qint64> ttl;
    std::optional<qint64> sentTimeMs;
    std::optional<QString> threadId;
    std::optional<PushNotification> notification;
    QJsonObject data;

    // The data map's text under key; none when absent or not a text.
    std::optional<QString> text(const QString& key) const;
    // "type", empty when none.
    QString type() const;
};

// What may be logged of a data map: its keys, each with the length of its value. A call
// offer carries ICE credentials and a wake-up names who wrote to whom: values never reach
// the log.
QString pushDataShape(const QJsonObject& data);

}  // namespace velm::chat
