/*
 * Puts a check in front of each request: send() throws at once when NetworkHealth reports no
 * transport or when close() has dropped the inner transport, and otherwise hands the request on
 * unchanged. Both failures are thrown inside the coroutine, so a caller meets them when it awaits
 * the task.
 */
#include "velm_chat/services/network/offline_aware_http_client.h"

#include "supabase/errors.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

OfflineAwareHttpClient::OfflineAwareHttpClient(std::shared_ptr<supabase::HttpTransport> inner) : inner_(std::move(inner)) {}

QCoro::Task<supabase::HttpResponse> OfflineAwareHttpClient::send(supabase::HttpRequest request) {
    // Comes before the closed check, so a closed client used offline reports the socket failure.
    if (!NetworkHealth::hasTransport()) {
        Logger::info(QStringLiteral("📴 OFFLINE: fast-failing ") + QString::fromLatin1(request.method) + QLatin1Char(' ') +
                     request.url.host() +
                     QStringLiteral(" (no network transport — skipped DNS to keep the IO pool free)"));
        throw supabase::SocketException(QStringLiteral("Offline: no network transport (fast-failed before DNS lookup)"));
    }
    auto inner = inner_;  // this client may be closed while the request runs
    if (!inner) throw supabase::ClientException(QStringLiteral("HTTP request failed. Client is already closed."));
    co_return co_await inner->send(std::move(request));
}

void OfflineAwareHttpClient::close() { inner_.reset(); }

}  // namespace velm::chat
