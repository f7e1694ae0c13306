#include "tests/backend/http/realtime_socket.h"

#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"

#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

namespace velm::test {

RealtimeSocket::RealtimeSocket(const BackendClient& backend, const QString& apiKey)
    : socket_(std::make_unique<QWebSocket>()) {
    QUrl url(backend.url());
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    QUrlQuery query;
    query.addQueryItem("apikey", apiKey.isEmpty() ? QString::fromUtf8(backend.anonKey()) : apiKey);
    query.addQueryItem("vsn", "1.0.0");
    url.setQuery(query);
    url_ = url.toString();
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
        received_.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
}

RealtimeSocket::~RealtimeSocket() { socket_->abort(); }

bool RealtimeSocket::open() {
    bool ended = false;
    auto watch = QObject::connect(socket_.get(), &QWebSocket::disconnected, [&ended]() { ended = true; });
    socket_->open(QUrl(url_));
    waitUntil([&]() { return ended || socket_->state() == QAbstractSocket::ConnectedState; });
    QObject::disconnect(watch);
    return isOpen();
}

bool RealtimeSocket::isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

QString RealtimeSocket::send(const QString& topic, const QString& event, const QJsonObject& payload, const QString& joinRef) {
    const QString ref = QString::number(++ref_);
    QJsonObject m{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
    m.insert("join_ref", joinRef.isEmpty() ? QJsonValue() : QJsonValue(joinRef));
    socket_->sendTextMessage(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
    return ref;
}

void RealtimeSocket::sendRaw(const QByteArray& text) { socket_->sendTextMessage(QString::fromUtf8(text)); }

void RealtimeSocket::sendBinary(const QByteArray& bytes) { socket_->sendBinaryMessage(bytes); }

QJsonObject RealtimeSocket::join(const QString& name, const QJsonObject& config, const QString& accessToken) {
    const QString ref = send("realtime:" + name, "phx_join", QJsonObject{{"config", config}, {"access_token", accessToken}});
    const auto reply = waitForReply(ref);
    return reply ? reply->value("payload").toObject() : QJsonObject{{"status", "no reply"}};
}

std::optional<QJsonObject> RealtimeSocket::waitFor(const std::function<bool(const QJsonObject&)>& match, int maxMs) {
    std::optional<QJsonObject> found;
    waitUntil(
        [&]() {
            for (const auto& m : received_) {
                if (match(m)) {
                    found = m;
                    return true;
                }
            }
            return false;
        },
        maxMs);
    return found;
}

std::optional<QJsonObject> RealtimeSocket::waitForReply(const QString& ref, int maxMs) {
    return waitFor([ref](const QJsonObject& m) { return m.value("event") == "phx_reply" && m.value("ref") == ref; }, maxMs);
}

bool RealtimeSocket::waitForClose(int maxMs) {
    return waitUntil([this]() { return socket_->state() == QAbstractSocket::UnconnectedState; }, maxMs);
}

QList<QJsonObject> RealtimeSocket::events(const QString& event) const {
    QList<QJsonObject> out;
    for (const auto& m : received_) {
        if (m.value("event") == event) out.append(m);
    }
    return out;
}

QJsonObject changeData(const QJsonObject& message) { return message.value("payload").toObject().value("data").toObject(); }

}  // namespace velm::test
