#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QWebSocket;

namespace velm::test {

class BackendClient;

// A bare realtime socket to the local backend: sends channel messages and keeps every
// message the server pushes, in order.
class RealtimeSocket {
public:
    explicit RealtimeSocket(const BackendClient& backend, const QString& apiKey = {});
    ~RealtimeSocket();

    bool open();
    bool isOpen() const;
    // Sends {topic, event, payload, ref, join_ref}; answers the ref.
    QString send(const QString& topic, const QString& event, const QJsonObject& payload = {}, const QString& joinRef = {});
    void sendRaw(const QByteArray& text);
    void sendBinary(const QByteArray& bytes);
    // Joins "realtime:" + name; answers the phx_reply's payload ({status, response}).
    QJsonObject join(const QString& name, const QJsonObject& config, const QString& accessToken);

    // The first kept message that matches, waiting up to maxMs for it.
    std::optional<QJsonObject> waitFor(const std::function<bool(const QJsonObject&)>& match, int maxMs = 10000);
    std::optional<QJsonObject> waitForReply(const QString& ref, int maxMs = 10000);
    bool waitForClose(int maxMs = 10000);
    // The kept messages with that event.
    QList<QJsonObject> events(const QString& event) const;

private:
    QString url_;
    std::unique_ptr<QWebSocket> socket_;
    QList<QJsonObject> received_;
    int ref_ = 0;
};

// The record of a postgres_changes message.
QJsonObject changeData(const QJsonObject& message);

}  // namespace velm::test
