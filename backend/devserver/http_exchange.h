#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace velm::devserver {

// One HTTP request as the handlers see it, free of the server library.
struct HttpCall {
    QByteArray method;  // upper case
    QString path;
    QList<QPair<QString, QString>> query;  // decoded, in order
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString peerAddress;  // the client's address, for per-address limits

    // The first header of that name, compared without case.
    QByteArray header(const QByteArray& name) const;
    QString queryValue(const QString& key) const;
};

struct HttpReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static HttpReply json(int status, const QJsonObject& value);
    static HttpReply rawJson(int status, QByteArray body);
    static HttpReply empty(int status);
};

}  // namespace velm::devserver
