#include "velm_rodavuz/services/link_preview/link_metadata_fetcher.h"

#include "core/async.h"
#include "core/worker.h"
#include "velm_chat/services/network/outbound_fetch.h"
#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"

#include <QStringDecoder>
#include <QThreadPool>
#include <QUrl>

namespace velm::app {

namespace {

// A body cut at the cap may end inside a character; that part is not counted as broken.
bool isUtf8(QByteArray body, bool truncated) {
    if (truncated) {
        qsizetype end = body.size();
        for (int back = 0; back < 3 && end > 0 && (quint8(body[end - 1]) & 0xC0) == 0x80; ++back) --end;
        if (end > 0 && quint8(body[end - 1]) >= 0xC0) --end;
        body.truncate(end);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    return !utf8.hasError();
}

// Pages are read on threads of their own: a read that overruns holds none of the threads
// the rest of the program works on. Kept for the whole process; exit waits for no read.
QThreadPool* pageReaders() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

}  // namespace

QCoro::Task<std::optional<LinkMetadata>> readLinkPage(QByteArray body, bool truncated, QUrl pageUrl,
                                                      LinkMetadata unreadable) {
    LinkPageBudget budget;
    budget.timeMs = kLinkPageReadMs;
    auto read = [body = std::move(body), truncated, pageUrl, unreadable = std::move(unreadable), budget]() {
        if (!isUtf8(body, truncated)) return std::optional<LinkMetadata>(unreadable);
        return parseLinkMetadata(body, pageUrl, budget);
    };
    // A read that overruns is left to finish on its worker; its answer is dropped.
    QCoro::Task<std::optional<LinkMetadata>> reading = core::runOnWorker(std::move(read), pageReaders());
    std::optional<LinkMetadata> answer;
    try {
        answer = co_await core::withTimeout(std::move(reading), kLinkPageReadMs);
    } catch (const core::TimeoutError&) {
        answer.reset();
    }
    co_return answer;
}

QCoro::Task<std::optional<LinkMetadata>> fetchLinkMetadata(QString address, qint64 timeoutMs) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()) co_return std::nullopt;
    chat::OutboundFetchRequest request;
    request.url = url;
    request.maxBytes = kLinkPageMaxBytes;
    request.truncateAtCap = true;
    request.timeoutMs = timeoutMs;
    const chat::OutboundFetchResult answer = co_await chat::fetchOutbound(request);
    if (!answer.ok) co_return std::nullopt;
    const QByteArray type = answer.contentType.trimmed().toLower();
    if (type.startsWith("image/")) co_return LinkMetadata{QString(), QString(), address, std::nullopt};
    const bool html = type.isEmpty() || type.contains("html");
    LinkMetadata unreadable{url.host().section(QLatin1Char('.'), 0, 0), address, std::nullopt, std::nullopt};
    if (answer.status != 200 || !html) co_return unreadable;
    std::optional<LinkMetadata> page = co_await readLinkPage(answer.body, answer.truncated, answer.finalUrl, unreadable);
    co_return page;
}

}  // namespace velm::app
