/*
 * Sends one HTTP request over Qt's network stack and gives the answer back as a coroutine result.
 * Any answer that arrives whole is returned with its status, even 4xx and 5xx, so judging the
 * status is the caller's work. Everything else is thrown: TimeoutException when the request's own
 * timer ran out, SocketException for connection trouble, ClientException for the rest.
 */
#include "supabase/errors.h"
#include "supabase/http_transport.h"

#include "core/clock.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace velm::supabase {

namespace {

bool isConnectionError(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Errors that only restate the HTTP status (4xx, 5xx; Qt reports 400 as an invalid operation); any other error means the answer
// did not arrive whole, even when a status line came.
// Qt reports a 4xx status it has no name for (422, 429) as an unknown content error.
bool isStatusError(QNetworkReply::NetworkError e, int status) {
    // Qt's code for this error is 299, so the range test below would accept it under any status;
    // here it counts only with a 4xx one, such as 422.
    if (e == QNetworkReply::UnknownContentError) return status >= 400 && status < 500;
    // From 201 up Qt's codes mirror HTTP statuses: a 404 gives 203 and passes, while a connection
    // dropped in mid-body gives 2 and fails even after a 200 status line.
    return e == QNetworkReply::NoError ||
           (e >= 201 && e != QNetworkReply::ProtocolFailure && e != QNetworkReply::ProtocolUnknownError);
}

}  // namespace

QtHttpTransport::QtHttpTransport(qint64 defaultTimeoutMs)
    : nam_(std::make_unique<QNetworkAccessManager>()), defaultTimeoutMs_(defaultTimeoutMs) {}

QtHttpTransport::~QtHttpTransport() = default;

QCoro::Task<HttpResponse> QtHttpTransport::send(HttpRequest request) {
    QNetworkRequest qreq(request.url);
    for (const auto& [name, value] : request.headers) qreq.setRawHeader(name, value);
    // The backend's answers are read as sent; redirects would resend credentials elsewhere.
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    // The reply can be destroyed while the coroutine is suspended, for instance with its manager;
    // the pointer then turns null and is checked after the wait.
    QPointer<QNetworkReply> reply;
    if (request.method == "HEAD") {
        reply = nam_->head(qreq);
    } else {
        reply = nam_->sendCustomRequest(qreq, request.method, request.body);
    }
    if (reply && request.onDownloadProgress) {
        QObject::connect(reply.data(), &QNetworkReply::downloadProgress, reply.data(), request.onDownloadProgress);
    }
    const qint64 timeoutMs = request.timeoutMs.value_or(defaultTimeoutMs_);
    auto timedOut = std::make_shared<bool>(false);
    // The limit covers the whole exchange, body included. The flag is set before abort(), because
    // abort() emits finished at once and may resume the wait below.
    core::TimerHandle timer = core::clock().singleShot(timeoutMs, [reply, timedOut]() {
        *timedOut = true;
        if (reply) reply->abort();
    });

    if (reply && !reply->isFinished()) co_await qCoro(reply.data()).waitForFinished();
    timer.cancel();
    if (!reply) throw ClientException(QStringLiteral("the request was dropped"));
    // deleteLater() because this code may be running inside one of the reply's own signals.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(), [](QNetworkReply* r) { r->deleteLater(); });

    // The query is dropped so that filter values stay out of error texts.
    const QString where = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.url.toString(QUrl::RemoveQuery);
    // Tested before the error code, since an aborted reply reports a cancelled operation and would
    // otherwise end as ClientException.
    if (*timedOut) {
        throw TimeoutException(QStringLiteral("no answer within %1 ms (%2)").arg(timeoutMs).arg(where));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() > 0 && isStatusError(reply->error(), status.toInt())) {
        HttpResponse response;
        response.status = status.toInt();
        for (const auto& pair : reply->rawHeaderPairs()) response.headers.append(pair);
        response.body = reply->readAll();
        co_return response;
    }
    const QString text = reply->errorString() + QStringLiteral(" (") + where + QLatin1Char(')');
    if (isConnectionError(reply->error())) throw SocketException(text);
    throw ClientException(text);
}

}  // namespace velm::supabase
