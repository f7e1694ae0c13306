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
// message the server pushes, in order. With protocol 2.0.0 it speaks arrays and keeps
// each message as the object it stands for; a binary broadcast is kept as
// {topic, event: "broadcast", payload: {event, payload}, binary: true}.
class RealtimeSocket {
public:
    explicit RealtimeSocket(const BackendClient& backend, const QString& apiKey = {}, const QString& vsn = "1.0.0");
    // To the server at baseUrl ("http://127.0.0.1:<port>").
    RealtimeSocket(const QString& baseUrl, const QString& apiKey, const QString& vsn = "1.0.0");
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
    bool arrays_ = false;
    std::unique_ptr<QWebSocket> socket_;
    QList<QJsonObject> received_;
    int ref_ = 0;
};

// The record of a postgres_changes message.
QJsonObject changeData(const QJsonObject& message);

}  // namespace velm::test
