#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// A GET of an address that another account wrote (a link, a picture of a page, a GIF).
struct OutboundFetchRequest {
    QUrl url;
    // Bodies longer than this fail, or are cut here when truncateAtCap is set.
    qint64 maxBytes = 1 << 20;
    bool truncateAtCap = false;
    // For the whole fetch, redirects included, on the installed clock.
    qint64 timeoutMs = 10000;
    // When not empty, the only hosts (and their subdomains) the fetch and its redirects may reach.
    QStringList allowedHosts;
    QByteArray userAgent = "Mozilla/5.0 (compatible; VelmChat/1.0)";
};

struct OutboundFetchResult {
    bool ok = false;
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    bool truncated = false;
    // The address that answered, after redirects.
    QUrl finalUrl;
    QString error;
};

// What an outside address may reach: http(s) only, public addresses only (loopback,
// private, link-local, CGNAT, multicast, unspecified and their mapped IPv6 forms are
// refused), checked on the resolved address that is then connected to, again on every
// redirect (at most kMaxRedirects); no cookies, no credentials, no proxy.
namespace OutboundFetchPolicy {
inline constexpr int kMaxRedirects = 5;
bool isPublicAddress(const QHostAddress& address);
// Whether the fetch may connect to the address and port (public, or a loopback port that a
// test allowed).
bool mayConnect(const QHostAddress& address, int port);
// Lets tests reach their own servers on these loopback ports; empty (nothing) unless a test
// sets it.
void allowLoopbackPortsForTests(QList<int> ports);
// Lets tests answer host lookups themselves (none: the system's lookup), so that no test
// asks the network's name server about a made-up host.
using HostLookup = std::function<QList<QHostAddress>(const QString& host)>;
void setHostLookupForTests(HostLookup lookup);
// Whether a host name is one of the listed hosts or below one of them.
bool hostListed(const QString& host, const QStringList& hosts);
}  // namespace OutboundFetchPolicy

// Never throws: a refused address, a failed connection, a time-out and a body over the cap
// answer ok = false with the reason in error. Any HTTP status answers ok = true.
QCoro::Task<OutboundFetchResult> fetchOutbound(OutboundFetchRequest request);

}  // namespace velm::chat
