#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>

#include <memory>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace velm::supabase {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // Per-request time-out; the transport's default when absent.
    std::optional<qint64> timeoutMs;
    // Told the bytes of the answer received so far and how many are expected (-1: not known).
    std::function<void(qint64 received, qint64 total)> onDownloadProgress;

    QByteArray header(const QByteArray& name) const;
    void setHeader(const QByteArray& name, const QByteArray& value);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// The seam every backend call goes through. send() answers any HTTP status as a response;
// it throws SocketException when no connection could be made or it broke, TimeoutException
// when the time-out ran out (the request is then aborted) and ClientException for the
// HTTP client's other failures.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// HTTP over QNetworkAccessManager, on the calling thread.
class QtHttpTransport final : public HttpTransport {
public:
    static constexpr qint64 kDefaultTimeoutMs = 30000;
    explicit QtHttpTransport(qint64 defaultTimeoutMs = kDefaultTimeoutMs);
    ~QtHttpTransport() override;
    QCoro::Task<HttpResponse> send(HttpRequest request) override;

private:
    std::unique_ptr<QNetworkAccessManager> nam_;
    qint64 defaultTimeoutMs_;
};

}  // namespace velm::supabase
