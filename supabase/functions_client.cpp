/*
 * Posts a JSON body to a named function and returns whatever HTTP status comes back, with the body
 * both raw and parsed. Request building and headers come from the endpoint.
 */
#include "supabase/functions_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace velm::supabase {

QCoro::Task<FunctionResponse> FunctionsClient::invoke(QString name, QJsonValue body, std::optional<qint64> timeoutMs) const {
    // This is a coroutine, so the exception reaches the caller when the task is awaited.
    if (name.contains(QLatin1Char('/'))) throw std::invalid_argument("not a function name: " + name.toStdString());
    HttpRequest r = endpoint_.request("POST", {name});
    r.setHeader("Content-Type", "application/json");
    // A null body is sent as {}.
    r.body = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    r.timeoutMs = timeoutMs;
    // The transport is borrowed by reference, so the client or another owner must keep it alive
    // until the send ends.
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    FunctionResponse out;
    out.status = response.status;
    out.body = response.body;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    if (doc.isObject()) out.data = doc.object();
    else if (doc.isArray()) out.data = doc.array();
    else out.data = QString::fromUtf8(response.body);
    co_return out;
}

}  // namespace velm::supabase
