/*
 * Drives a websocket for tests and turns what arrives, text or binary, into objects of one shape
 * in a single list. The waiting calls search that list from its start, and nothing is taken out of
 * it, so a message that came before the wait still counts and an old one can satisfy a later wait.
 * The socket has to be opened before anything is sent; a reply is then matched to its request by
 * the ref that send returns.
 */
#include "tests/backend/http/realtime_socket.h"

#include "tests/backend/http/backend_client.h"
#include "tests/support/event_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

namespace velm::test {

RealtimeSocket::RealtimeSocket(const BackendClient& backend, const QString& apiKey, const QString& vsn)
    : RealtimeSocket(backend.url(), apiKey.isEmpty() ? QString::fromUtf8(backend.anonKey()) : apiKey, vsn) {}

// Only the exact text "2.0.0" switches to arrays; with another vsn both directions use objects.
RealtimeSocket::RealtimeSocket(const QString& baseUrl, const QString& apiKey, const QString& vsn)
    : arrays_(vsn == "2.0.0"), socket_(std::make_unique<QWebSocket>()) {
    QUrl url(baseUrl);
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    QUrlQuery query;
    query.addQueryItem("apikey", apiKey);
    query.addQueryItem("vsn", vsn);
    url.setQuery(query);
    url_ = url.toString();
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, [this](const QString& text) {
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
        if (!arrays_) {
            received_.append(doc.object());
            return;
        }
        // A missing element reads as Undefined, which QJsonObject does not store, so a short array
        // gives an object without those keys.
        const QJsonArray a = doc.array();
        received_.append(QJsonObject{{"join_ref", a[0]}, {"ref", a[1]}, {"topic", a[2]}, {"event", a[3]}, {"payload", a[4]}});
    });
    QObject::connect(socket_.get(), &QWebSocket::binaryMessageReceived, [this](const QByteArray& frame) {
        // Kind 4: topic, event and metadata lengths, the payload's encoding, then the texts.
        if (frame.size() < 5 || frame[0] != 4) return;
        // The lengths go through quint8 because char may be signed: 200 would otherwise read as
        // -56 and shift each offset after it.
        const int topic = quint8(frame[1]), event = quint8(frame[2]), meta = quint8(frame[3]);
        // With lengths 6, 5 and 0 the topic starts at 5, the event at 11 and the payload at 16;
        // the metadata is skipped.
        const QByteArray payload = frame.mid(5 + topic + event + meta);
        received_.append(QJsonObject{
            {"topic", QString::fromUtf8(frame.mid(5, topic))},
            {"event", "broadcast"},
            {"binary", true},
            {"payload", QJsonObject{{"event", QString::fromUtf8(frame.mid(5 + topic, event))},
                                    {"payload", frame[4] == 1 ? QJsonValue(QJsonDocument::fromJson(payload).object())
                                                              : QJsonValue(QString::fromLatin1(payload.toBase64()))}}}});
    });
}

// received_ is destroyed before socket_, so the connection is dropped here, while the list that
// the handlers append to still exists.
RealtimeSocket::~RealtimeSocket() { socket_->abort(); }

bool RealtimeSocket::open() {
    bool ended = false;
    // A new socket is already in the unconnected state, so the state alone can't tell a failed
    // attempt from one not yet begun; the signal can.
    auto watch = QObject::connect(socket_.get(), &QWebSocket::disconnected, [&ended]() { ended = true; });
    socket_->open(QUrl(url_));
    waitUntil([&]() { return ended || socket_->state() == QAbstractSocket::ConnectedState; });
    // The handler writes to a local, so it must be gone before this returns.
    QObject::disconnect(watch);
    return isOpen();
}

bool RealtimeSocket::isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

QString RealtimeSocket::send(const QString& topic, const QString& event, const QJsonObject& payload, const QString& joinRef) {
    const QString ref = QString::number(++ref_);
    // An empty joinRef goes out as an explicit JSON null, not as a missing key.
    const QJsonValue join = joinRef.isEmpty() ? QJsonValue() : QJsonValue(joinRef);
    if (arrays_) {
        socket_->sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonArray{join, ref, topic, event, payload}).toJson(QJsonDocument::Compact)));
        return ref;
    }
    QJsonObject m{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
    m.insert("join_ref", join);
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

// The earliest match is copied out, so it stays valid as the list grows; empty means the time ran
// out.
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
