#include "velm_rodavuz/services/link_preview/link_metadata_fetcher.h"

#include "velm_chat/services/network/outbound_fetch.h"
#include "velm_rodavuz/services/link_preview/link_metadata_parser.h"

#include <QStringDecoder>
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

}  // namespace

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
    if (answer.status != 200 || !html || !isUtf8(answer.body, answer.truncated)) {
        co_return LinkMetadata{url.host().section(QLatin1Char('.'), 0, 0), address, std::nullopt, std::nullopt};
    }
    co_return parseLinkMetadata(answer.body, answer.finalUrl);
}

}  // namespace velm::app
