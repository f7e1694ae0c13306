#pragma once

#include "supabase/http_transport.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace velm::supabase {

// A service of the backend under one path ("/storage/v1", "/functions/v1"), with the
// credentials of the moment (apikey and the session's or the anonymous bearer token).
class BackendEndpoint {
public:
    BackendEndpoint(QUrl baseUrl, const QString& servicePath, HttpHeaders headers, std::shared_ptr<HttpTransport> transport);

    // The service URL + "/" + the segments, each percent-encoded; throws std::invalid_argument
    // for an empty, "." or ".." segment, which would address another path.
    QUrl url(const QStringList& segments) const;
    HttpRequest request(const QByteArray& method, const QStringList& segments) const;
    HttpTransport& transport() const { return *transport_; }
    const QUrl& serviceUrl() const { return serviceUrl_; }

private:
    QUrl serviceUrl_;
    HttpHeaders headers_;
    std::shared_ptr<HttpTransport> transport_;
};

// baseUrl + servicePath ("/rest/v1"), without a query.
QUrl serviceUrl(QUrl baseUrl, const QString& servicePath);

// An object path "a/b/c.enc" as its segments.
QStringList pathSegments(const QString& path);

}  // namespace velm::supabase
