/*
 * Fetches a URL with a GET and vets each address before connecting to it. fetchOutbound() loops
 * once per hop: it checks the URL, resolves the host, asks mayConnect() about the resolved
 * addresses, connects to the first one, and then either starts over with a redirect's target or
 * returns the answer. One deadline covers the whole loop; through the shared Flight it can
 * interrupt a pending lookup or a running reply. The test hooks are process-wide globals that
 * resolve() and mayConnect() consult.
 */
#include "velm_chat/services/network/outbound_fetch.h"

#include "core/clock.h"
#include "core/completer.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>
#include <utility>

namespace velm::chat {

namespace {

QList<int> gLoopbackPortsForTests;
OutboundFetchPolicy::HostLookup gLookupForTests;


// Addresses an outside link must never reach: this machine, the local networks, carrier NAT,
// multicast, broadcast, unspecified and reserved ranges, and the IPv6 forms of the same.
const char* const kRefusedV4[] = {
    "0.0.0.0/8",     "10.0.0.0/8",    "100.64.0.0/10",   "127.0.0.0/8",   "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24",  "192.0.2.0/24",  "192.168.0.0/16",  "198.18.0.0/15", "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4",  "240.0.0.0/4",
};
// isPublicAddress() tries embeddedV4() before this table, so a mapped, NAT64 or 6to4 address is
// judged by the IPv4 address inside it and not by these ranges.
const char* const kRefusedV6[] = {
    "::/96",     // unspecified, loopback and the old compatible form
    "fc00::/7",  // unique local
    "fe80::/10", // link-local
    "fec0::/10", // site-local
    "ff00::/8",  // multicast
    "100::/64",  // discard
    "2001:db8::/32",
};

// A subnet of the other protocol does not match, which is why IPv4 and IPv6 have separate tables.
bool inAny(const QHostAddress& address, const char* const* begin, const char* const* end) {
    for (auto it = begin; it != end; ++it) {
        const auto subnet = QHostAddress::parseSubnet(QString::fromLatin1(*it));
        if (address.isInSubnet(subnet)) return true;
    }
    return false;
}

// The IPv4 address an IPv6 one carries: mapped, NAT64 or 6to4.
std::optional<QHostAddress> embeddedV4(const QHostAddress& address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    auto at = [&](int i) { return quint32(bytes[i]); };
    // NAT64 keeps the IPv4 address in the last four bytes: 64:ff9b::7f00:1 ends in 7f 00 00 01 and
    // gives 127.0.0.1.
    if (address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("64:ff9b::/96"))))
        return QHostAddress(at(12) << 24 | at(13) << 16 | at(14) << 8 | at(15));
    // 6to4 keeps it right after the prefix: 2002:c0a8:101:: has c0 a8 01 01 in bytes 2 to 5 and
    // gives 192.168.1.1.
    if (address.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("2002::/16"))))
        return QHostAddress(at(2) << 24 | at(3) << 16 | at(4) << 8 | at(5));
    return std::nullopt;
}

bool isLoopbackAddress(const QHostAddress& address) {
    if (address.isLoopback()) return true;
    const std::optional<QHostAddress> v4 = address.protocol() == QAbstractSocket::IPv6Protocol ? embeddedV4(address)
                                                                                               : std::nullopt;
    return v4 && v4->isLoopback();
}

// One manager per thread, because a QNetworkAccessManager may only be used from the thread it
// lives in. A proxy would make the connection itself and so bypass the address check, and
// automatic redirects would skip the checks at the top of the loop in fetchOutbound().
QNetworkAccessManager& network() {
    thread_local std::unique_ptr<QNetworkAccessManager> nam;
    if (!nam) {
        nam = std::make_unique<QNetworkAccessManager>();
        nam->setProxy(QNetworkProxy::NoProxy);
        nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    return *nam;
}

// The live parts of one fetch, reachable from its deadline.
struct Flight {
    // Turns null when the reply is destroyed, so a late deadline does not abort a dead object.
    QPointer<QNetworkReply> reply;
    // Set only while a system lookup is pending; the deadline takes a non-null value to mean that
    // there is a lookup to abort.
    std::shared_ptr<core::Completer<QList<QHostAddress>>> lookup;
    int lookupId = -1;
    bool timedOut = false;
};

// Gives the addresses of a host, with an empty list standing for a failed lookup. An address
// literal skips both the lookup and the test hook, but the caller still checks it like any
// resolved address.
QCoro::Task<QList<QHostAddress>> resolve(QString host, std::shared_ptr<Flight> flight) {
    QHostAddress literal;
    if (literal.setAddress(host)) co_return QList<QHostAddress>{literal};
    if (gLookupForTests) co_return gLookupForTests(host);
    auto done = std::make_shared<core::Completer<QList<QHostAddress>>>();
    flight->lookup = done;
    // The manager serves as context object, so the callback runs in this thread.
    flight->lookupId = QHostInfo::lookupHost(host, &network(), [done](const QHostInfo& info) {
        done->complete(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    });
    QList<QHostAddress> addresses = co_await done->wait();
    flight->lookup.reset();
    co_return addresses;
}

OutboundFetchResult refused(QUrl url, QString why) {
    OutboundFetchResult r;
    r.finalUrl = std::move(url);
    r.error = std::move(why);
    return r;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

namespace OutboundFetchPolicy {

bool isPublicAddress(const QHostAddress& address) {
    if (address.isNull()) return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return !inAny(address, std::begin(kRefusedV4), std::end(kRefusedV4)) && address != QHostAddress::Broadcast;
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
    if (const std::optional<QHostAddress> v4 = embeddedV4(address)) return isPublicAddress(*v4);
    return !inAny(address, std::begin(kRefusedV6), std::end(kRefusedV6));
}

bool mayConnect(const QHostAddress& address, int port) {
    // Both conditions must hold: a listed port does not open other private addresses, and loopback
    // stays refused on ports that are not listed.
    if (gLoopbackPortsForTests.contains(port) && isLoopbackAddress(address)) return true;
    return isPublicAddress(address);
}

void allowLoopbackPortsForTests(QList<int> ports) { gLoopbackPortsForTests = std::move(ports); }

void setHostLookupForTests(HostLookup lookup) { gLookupForTests = std::move(lookup); }

bool hostListed(const QString& host, const QStringList& hosts) {
    const QString h = host.toLower();
    for (const QString& listed : hosts) {
        const QString l = listed.trimmed().toLower();
        // An empty entry would otherwise reduce the suffix test to a bare dot and match a host
        // written with a trailing dot.
        if (l.isEmpty()) continue;
        // The dot keeps the match on a label boundary: with "example.com" listed,
        // "cdn.example.com" passes and "badexample.com" does not.
        if (h == l || h.endsWith(QLatin1Char('.') + l)) return true;
    }
    return false;
}

}  // namespace OutboundFetchPolicy

QCoro::Task<OutboundFetchResult> fetchOutbound(OutboundFetchRequest request) {
    auto flight = std::make_shared<Flight>();
    core::TimerHandle deadline = core::clock().singleShot(request.timeoutMs, [flight] {
        // Set before the aborts, because these can resume the coroutine, which reads the flag to
        // tell a time-out from other failures.
        flight->timedOut = true;
        if (flight->reply) flight->reply->abort();
        if (flight->lookup) {
            QHostInfo::abortHostLookup(flight->lookupId);
            flight->lookup->complete(QList<QHostAddress>{});
        }
    });
    QUrl current = request.url;
    for (int hop = 0;; ++hop) {
        const QString scheme = current.scheme().toLower();
        // Runs again for each redirect target, so a Location with another scheme, no host or
        // credentials ends the fetch just as a bad first URL does.
        if (!current.isValid() || (scheme != u"http" && scheme != u"https") || current.host().isEmpty())
            co_return refused(current, QStringLiteral("not an http(s) address"));
        if (!current.userInfo().isEmpty()) co_return refused(current, QStringLiteral("an address with credentials"));
        // The ASCII (punycode) form, used alike for the list check, the lookup, the Host header
        // and the certificate name.
        const QString host = current.host(QUrl::FullyEncoded);
        if (!request.allowedHosts.isEmpty() && !OutboundFetchPolicy::hostListed(host, request.allowedHosts))
            co_return refused(current, QStringLiteral("a host outside the allowed list"));
        const QList<QHostAddress> addresses = co_await resolve(host, flight);
        // Must precede the empty check, because the deadline also completes a pending lookup with
        // an empty list.
        if (flight->timedOut) co_return refused(current, QStringLiteral("timed out"));
        if (addresses.isEmpty()) co_return refused(current, QStringLiteral("the host does not resolve"));
        for (const QHostAddress& address : addresses) {
            if (!OutboundFetchPolicy::mayConnect(address, current.port(scheme == u"https" ? 443 : 80)))
                co_return refused(current, QStringLiteral("a refused address: ") + address.toString());
        }

        // Connect to the address just checked, so a second lookup cannot swap it; the name
        // still goes out as the host and, for TLS, as the name the certificate must carry.
        QUrl target = current;
        target.setHost(addresses.first().toString());
        target.setUserInfo(QString());
        QNetworkRequest req(target);
        QByteArray hostHeader = host.toUtf8();
        // port() is -1 when the URL names none, so only an explicit port is appended, as in
        // "example.com:8080".
        if (current.port() > 0) hostHeader += ':' + QByteArray::number(current.port());
        req.setRawHeader("Host", hostHeader);
        if (scheme == u"https") req.setPeerVerifyName(host);
        req.setHeader(QNetworkRequest::UserAgentHeader, request.userAgent);
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // The manager is shared by the fetches of this thread; without the manual settings,
        // cookies and cached credentials from one fetch could go out with another.
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        QPointer<QNetworkReply> reply = network().get(req);
        flight->reply = reply;

        // The handlers below share ownership of these values, since the reply is deleted later and
        // can outlive this coroutine's frame.
        auto body = std::make_shared<QByteArray>();
        auto tooLarge = std::make_shared<bool>(false);
        auto cut = std::make_shared<bool>(false);
        const qint64 cap = request.maxBytes;
        const bool truncate = request.truncateAtCap;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLarge, cap, truncate] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            // Gives up before the body arrives when the declared length is already too large. The
            // length may be absent, so the readyRead handler counts the bytes as well.
            if (!truncate && length.isValid() && length.toLongLong() > cap) {
                *tooLarge = true;
                reply->abort();
            }
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, tooLarge, cut, cap, truncate] {
            if (*tooLarge || *cut) return;
            // Reads at most one byte past the cap, which tells a full body from an oversized one.
            // With a cap of 100 and 60 bytes held it asks for 41; reaching 101 means over the
            // limit.
            body->append(reply->read(cap + 1 - body->size()));
            if (body->size() <= cap) return;
            if (truncate) {
                body->truncate(cap);
                *cut = true;
            } else {
                *tooLarge = true;
            }
            reply->abort();
        });
        if (reply && !reply->isFinished()) co_await qCoro(reply.data()).waitForFinished();
        flight->reply = nullptr;
        // The QPointer is null if the reply was destroyed during the wait.
        if (!reply) co_return refused(current, QStringLiteral("the request was dropped"));
        // Deleted through the event loop, since the coroutine may have been resumed from one of
        // the reply's own signals.
        std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply.data(),
                                                                      [](QNetworkReply* r) { r->deleteLater(); });
        // An abort also ends the reply with an error, so the flags are read first to give the real
        // reason.
        if (flight->timedOut) co_return refused(current, QStringLiteral("timed out"));
        if (*tooLarge) co_return refused(current, QStringLiteral("the body is over its limit"));
        const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An HTTP error such as 404 carries a status and passes; a missing status means no HTTP
        // answer came. A body cut on purpose is exempt.
        if (!*cut && !statusValue.isValid())
            co_return refused(current, QStringLiteral("no answer: ") + reply->errorString());
        const int status = statusValue.toInt();
        if (isRedirect(status) && reply->hasRawHeader("Location")) {
            // Hops count from 0, so with a limit of 5 five redirects are followed and a sixth is
            // refused.
            if (hop >= OutboundFetchPolicy::kMaxRedirects) co_return refused(current, QStringLiteral("too many redirects"));
            // A relative Location is resolved against the current address; the next round then
            // checks the result from scratch.
            current = current.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
            continue;
        }
        if (!*cut) {
            // Picks up bytes the readyRead handler has not taken, with the same one-byte margin
            // over the cap.
            body->append(reply->read(cap + 1 - body->size()));
            if (body->size() > cap) {
                if (!truncate) co_return refused(current, QStringLiteral("the body is over its limit"));
                body->truncate(cap);
                *cut = true;
            }
        }
        OutboundFetchResult result;
        result.ok = true;
        result.status = status;
        result.contentType = reply->rawHeader("Content-Type");
        result.body = std::move(*body);
        result.truncated = *cut;
        result.finalUrl = current;
        co_return result;
    }
}

}  // namespace velm::chat
