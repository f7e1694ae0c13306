/*
 * Joins a base URL and a service path once, then builds requests whose object path is added
 * segment by segment. Each request carries a copy of the endpoint's headers, and the caller sends
 * it through the shared transport.
 */
#include "supabase/backend_endpoint.h"

#include <stdexcept>

namespace velm::supabase {

BackendEndpoint::BackendEndpoint(QUrl baseUrl, const QString& servicePath, HttpHeaders headers,
                                 std::shared_ptr<HttpTransport> transport)
    : serviceUrl_(supabase::serviceUrl(std::move(baseUrl), servicePath)), headers_(std::move(headers)), transport_(std::move(transport)) {}

QUrl serviceUrl(QUrl baseUrl, const QString& servicePath) {
    QString path = baseUrl.path();
    // Service paths begin with a slash, so "/base/" and "/storage/v1" must join as
    // "/base/storage/v1".
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    baseUrl.setPath(path + servicePath);
    baseUrl.setQuery(QString());
    return baseUrl;
}

// Empty parts are kept, so "a//b" yields an empty segment, which url() rejects.
QStringList pathSegments(const QString& path) { return path.split(QLatin1Char('/')); }

QUrl BackendEndpoint::url(const QStringList& segments) const {
    QByteArray path = serviceUrl_.path(QUrl::FullyEncoded).toUtf8();
    for (const QString& s : segments) {
        if (s.isEmpty() || s == QLatin1String(".") || s == QLatin1String("..")) {
            throw std::invalid_argument("not an object path segment: \"" + s.toStdString() + "\"");
        }
        // A slash inside a segment becomes %2F and can't open a new path level.
        path += '/' + QUrl::toPercentEncoding(s);
    }
    QUrl u = serviceUrl_;
    // The path is already encoded; the default decoded mode would turn "%20" into "%2520".
    u.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    return u;
}

HttpRequest BackendEndpoint::request(const QByteArray& method, const QStringList& segments) const {
    HttpRequest r;
    r.method = method;
    r.url = url(segments);
    r.headers = headers_;
    return r;
}

}  // namespace velm::supabase
