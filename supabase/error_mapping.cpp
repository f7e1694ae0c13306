/*
 * Turns a refused HTTP answer into the exception type of the service that sent it. The mappers
 * share one pattern: parse the body as an object, pick the message and codes by key, and fall back
 * to the raw text or the HTTP status where the body says nothing.
 */
#include "supabase/error_mapping.h"

#include "supabase/http_transport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace velm::supabase {

namespace {

QJsonObject bodyObject(const HttpResponse& response) {
    // A body that isn't a JSON object becomes an empty one, so later lookups give empty texts and
    // the fallbacks apply.
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isString()) return v.toString();
    // Codes may arrive as numbers, so 404 and "404" read alike.
    if (v.isDouble()) return QString::number(v.toInteger());
    return {};
}

bool isSqlState(const QString& code) {
    // "42501" fits, while a longer code such as "PGRST301" doesn't and is replaced by the status
    // on a 403.
    static const QRegularExpression re(QStringLiteral("^[0-9A-Z]{5}$"));
    return re.match(code).hasMatch();
}

}  // namespace

QString bodyText(const HttpResponse& response) {
    const QString t = QString::fromUtf8(response.body).trimmed();
    // An empty body still gives a message, such as "HTTP 502".
    if (t.isEmpty()) return QStringLiteral("HTTP ") + QString::number(response.status);
    return t.left(500);
}

PostgrestException postgrestError(const HttpResponse& response) {
    const QJsonObject o = bodyObject(response);
    QString message = text(o, "message");
    if (message.isEmpty()) message = bodyText(response);
    const QString bodyCode = text(o, "code");
    const QString status = QString::number(response.status);
    QString code;
    if (response.status == 401) {
        code = status;
    } else if (response.status == 403) {
        code = isSqlState(bodyCode) ? bodyCode : status;
    } else {
        code = bodyCode.isEmpty() ? status : bodyCode;
    }
    return PostgrestException(message, code, text(o, "details"), text(o, "hint"), response.status);
}

AuthException authError(const HttpResponse& response) {
    const QJsonObject o = bodyObject(response);
    QString message;
    // The first key with text wins, so the readable error_description is preferred to the short
    // "error".
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        message = text(o, key);
        if (!message.isEmpty()) break;
    }
    if (message.isEmpty()) message = bodyText(response);
    QString code = text(o, "error_code");
    // With {"error": "invalid_grant", "error_description": "..."} the description is the message
    // and "invalid_grant" the code.
    if (code.isEmpty() && o.value(QLatin1String("error")).isString()) code = text(o, "error");
    return AuthException(message, response.status, code);
}

StorageException storageError(const HttpResponse& response) {
    const QJsonObject o = bodyObject(response);
    QString message = text(o, "message");
    if (message.isEmpty()) message = bodyText(response);
    bool ok = false;
    // The body's own status wins when it is a number: HTTP 400 with statusCode "404" is reported
    // as 404.
    const int bodyStatus = text(o, "statusCode").toInt(&ok);
    return StorageException(message, ok ? bodyStatus : response.status, text(o, "error"));
}

}  // namespace velm::supabase
