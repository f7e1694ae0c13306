/*
 * Turns each storage operation into one HTTP request on endpoint_ and awaits the answer from its
 * transport. A status outside 200 to 299 is thrown as storageError, except where exists() reads it
 * as a plain no. The methods share no changing state, so calls need no order among themselves.
 * Their parameters are taken by value because a coroutine may outlive the caller's arguments.
 */
#include "supabase/storage_client.h"

#include "supabase/error_mapping.h"
#include "supabase/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::supabase {

namespace {

// Path parts for the non-public routes: "object", the bucket, then the segments of the path.
QStringList objectSegments(const QString& bucket, const QString& path) {
    return QStringList{QStringLiteral("object"), bucket} + pathSegments(path);
}

// Redirects count as failures too: 299 passes, 300 does not.
bool ok(const HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

}  // namespace

QCoro::Task<QString> StorageClient::upload(QString bucket, QString path, QByteArray data, UploadOptions options) const {
    HttpRequest r = endpoint_.request("POST", objectSegments(bucket, path));
    // The option holds bare seconds, so the default "3600" is sent as "max-age=3600".
    r.setHeader("cache-control", "max-age=" + options.cacheControl.toUtf8());
    r.setHeader("x-upsert", options.upsert ? "true" : "false");
    // Without a given type the object is sent as plain bytes; nothing is derived from the path or
    // the data.
    r.setHeader("Content-Type", options.contentType ? options.contentType->toUtf8() : QByteArray("application/octet-stream"));
    r.body = std::move(data);
    r.timeoutMs = options.timeoutMs;
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    if (!ok(response)) throw storageError(response);
    const QJsonObject o = QJsonDocument::fromJson(response.body).object();
    const QString key = o.value(QLatin1String("Key")).toString();
    // If the answer has no usable "Key", because the body is not JSON or the field is absent, the
    // key is built from the arguments: bucket "a" and path "b/c.png" give "a/b/c.png".
    co_return key.isEmpty() ? bucket + QLatin1Char('/') + path : key;
}

QCoro::Task<QByteArray> StorageClient::download(QString bucket, QString path, std::optional<qint64> timeoutMs,
                                                std::function<void(qint64, qint64)> onProgress) const {
    HttpRequest r = endpoint_.request("GET", objectSegments(bucket, path));
    r.timeoutMs = timeoutMs;
    // Must be set before send(), which takes the request over by move.
    r.onDownloadProgress = std::move(onProgress);
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    if (!ok(response)) throw storageError(response);
    co_return response.body;
}

QCoro::Task<QByteArray> StorageClient::downloadPublic(QString bucket, QString path, std::optional<qint64> timeoutMs) const {
    // The extra "public" segment precedes the bucket, the same route that publicUrl() builds.
    HttpRequest r = endpoint_.request("GET", QStringList{QStringLiteral("object"), QStringLiteral("public"), bucket} +
                                                 pathSegments(path));
    r.timeoutMs = timeoutMs;
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    if (!ok(response)) throw storageError(response);
    co_return response.body;
}

QCoro::Task<QJsonValue> StorageClient::remove(QString bucket, QStringList paths) const {
    HttpRequest r = endpoint_.request("DELETE", {QStringLiteral("object"), bucket});
    r.setHeader("Content-Type", "application/json");
    // The paths travel in the body under "prefixes", not in the URL, so one request covers the
    // whole list.
    r.body = QJsonDocument(QJsonObject{{"prefixes", QJsonArray::fromStringList(paths)}}).toJson(QJsonDocument::Compact);
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    if (!ok(response)) throw storageError(response);
    const QJsonDocument doc = QJsonDocument::fromJson(response.body);
    // An array is passed on as it is. Any other body comes back as an object, an empty one if it
    // could not be parsed, so a caller must check the type before reading a list.
    co_return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

QCoro::Task<bool> StorageClient::exists(QString bucket, QString path) const {
    HttpRequest r = endpoint_.request("HEAD", objectSegments(bucket, path));
    const HttpResponse response = co_await endpoint_.transport().send(std::move(r));
    if (ok(response)) co_return true;
    // Both 400 and 404 are read as "not there". Other failures, such as 401 or 500, throw, so
    // false never stands for a refused login or a server error.
    if (response.status == 400 || response.status == 404) co_return false;
    throw storageError(response);
}

QUrl StorageClient::publicUrl(const QString& bucket, const QString& path) const {
    return endpoint_.url(QStringList{QStringLiteral("object"), QStringLiteral("public"), bucket} + pathSegments(path));
}

}  // namespace velm::supabase
