#include "backend/devserver/http_exchange.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace velm::devserver {

QByteArray HttpCall::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QString HttpCall::queryValue(const QString& key) const {
    for (const auto& [k, v] : query) {
        if (k == key) return v;
    }
    return {};
}

HttpReply HttpReply::json(int status, const QJsonObject& value) {
    return rawJson(status, QJsonDocument(value).toJson(QJsonDocument::Compact));
}

HttpReply HttpReply::rawJson(int status, QByteArray body) {
    HttpReply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::empty(int status) {
    HttpReply reply;
    reply.status = status;
    return reply;
}

}  // namespace velm::devserver
