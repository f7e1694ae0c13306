/*
 * Checks that a media URL points into the backend's own public bucket, and gives the size limit
 * for an encrypted body. The URL check compares origin first, then refuses extras, then tests the
 * path.
 */
#include "velm_chat/services/transfer/media_download_source.h"

#include "velm_chat/services/transfer/media_size_limits.h"

#include <QStringList>

namespace velm::chat::media_download_source {

qint64 largestEncryptedBodyBytes() { return media_size_limits::largestStoredBytes(); }

bool isMediaStorageUrl(const QString& location, const QUrl& backend) {
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || !backend.isValid() || backend.isRelative()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"https" && scheme != u"http") return false;
    // With the default filled in, an address without a port matches a backend that spells out 443
    // for https.
    const int defaultPort = scheme == u"https" ? 443 : 80;
    if (scheme != backend.scheme().toLower() || url.host().toLower() != backend.host().toLower() ||
        url.port(defaultPort) != backend.port(defaultPort)) {
        return false;
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return false;
    // Decoding comes before the step test, so "%2e%2e" is seen as "..".
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.contains(QChar(0)) || path.contains(u'\\')) return false;
    for (const QString& segment : path.split(u'/')) {
        if (segment == u"." || segment == u"..") return false;
    }
    // One trailing slash is dropped, or the prefix would begin with two.
    const QString base = backend.path().endsWith(u'/') ? backend.path().chopped(1) : backend.path();
    const QString prefix = base + QStringLiteral("/storage/v1/object/public/media_files/");
    return path.startsWith(prefix) && path.size() > prefix.size();
}

}  // namespace velm::chat::media_download_source
