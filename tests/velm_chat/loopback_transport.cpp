/*
 * Carries a request over QNetworkAccessManager and suspends the calling coroutine until the reply
 * has finished. Statuses such as 404 or 500 come back as ordinary responses; only a reply without
 * any status becomes a SocketException.
 */
#include "tests/velm_chat/loopback_transport.h"

#include "core/completer.h"
#include "supabase/errors.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace velm::test {

LoopbackTransport::LoopbackTransport() : nam_(std::make_unique<QNetworkAccessManager>()) {}
// Defined here because the unique_ptr needs the complete QNetworkAccessManager type to delete it,
// and the header only declares it.
LoopbackTransport::~LoopbackTransport() = default;

QCoro::Task<supabase::HttpResponse> LoopbackTransport::send(supabase::HttpRequest request) {
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    QNetworkReply* reply = nam_->sendCustomRequest(req, request.method, request.body);
    auto done = std::make_shared<core::Completer<void>>();
    QObject::connect(reply, &QNetworkReply::finished, reply, [done]() { done->complete(); });
    co_await done->wait();
    // The coroutine may be resumed from inside the reply's own finished signal, so deletion waits
    // for the event loop. The reply stays readable below.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The status attribute is unset when no HTTP answer arrived, and toInt() turns that into 0.
    if (status == 0) throw supabase::SocketException(reply->errorString());
    supabase::HttpResponse response;
    response.status = status;
    for (const auto& [name, value] : reply->rawHeaderPairs()) response.headers.append({name, value});
    response.body = reply->readAll();
    co_return response;
}

}  // namespace velm::test
