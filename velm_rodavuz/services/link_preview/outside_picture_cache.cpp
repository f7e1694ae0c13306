/*
 * Downloads pictures from outside addresses into a folder of the signed-in account and hands out
 * their file paths. A request is answered from disk if the file is there, joins a running download
 * of the same address, or starts one; the finished file is moved into place and the folder is then
 * trimmed to its file limit. File names are computed from the address alone, so no index is kept
 * and the folder itself is the record.
 */
#include "velm_rodavuz/services/link_preview/outside_picture_cache.h"

#include "core/async.h"
#include "platform/private_files.h"
#include "velm_chat/services/network/outbound_fetch.h"
#include "velm_rodavuz/services/link_preview/link_preview_persistent_cache.h"
#include "velm_rodavuz/utils/logger.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace velm::app {

// One object for the process, so all callers share its running downloads and cannot fetch the same
// picture side by side.
OutsidePictureCache& LinkPreviewOgImageCache::instance() {
    static OutsidePictureCache cache(OutsidePictureLimits{QStringLiteral("link_preview_og_images"), kMaxFiles, kMaxBytes,
                                                          18000, QStringLiteral("LinkPreviewOgImageCache")});
    return cache;
}

OutsidePictureCache::OutsidePictureCache(OutsidePictureLimits limits) : limits_(std::move(limits)) {}

// Built anew on each call, because the account's folder can change; empty when there is none.
QString OutsidePictureCache::basePath() const {
    const QString dir = link_preview_support::recordedDir();
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + limits_.folderName;
}

QCoro::Task<> OutsidePictureCache::prepare() {
    // Must come before basePath(), which is empty until the support folder is recorded.
    link_preview_support::record();
    const QString folder = basePath();
    if (folder.isEmpty() || !platform::ensurePrivateFolder(folder))
        Logger::warning(limits_.logName + QStringLiteral(".prepare: cannot create ") + folder);
    co_return;
}

// Looks at the path only, in lower case, so "/p.PNG?w=5" gives ".png". Anything not in the list,
// ".jpg" included, ends as ".jpg"; the picture's bytes are not consulted.
QString OutsidePictureCache::extensionGuess(const QString& address) {
    const QUrl url(address);
    const QString path = url.isValid() ? url.path().toLower() : QString();
    for (const char* ext : {".png", ".webp", ".gif", ".jpeg"})
        if (path.endsWith(QLatin1String(ext))) return QLatin1String(ext);
    return QStringLiteral(".jpg");
}

// 64 hex digits of the SHA-256 and the extension: a fixed length and no characters from the
// address itself. A change to this or to extensionGuess() would make files already stored
// impossible to find.
QString OutsidePictureCache::fileNameForUrl(const QString& address) {
    return QString::fromLatin1(QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex()) +
           extensionGuess(address);
}

std::optional<QString> OutsidePictureCache::pathIfExistsSync(const QString& address) const {
    const QString folder = basePath();
    if (folder.isEmpty()) return std::nullopt;
    const QFileInfo info(folder + QLatin1Char('/') + fileNameForUrl(address));
    // An empty file counts as absent, so the picture is downloaded again.
    if (info.isFile() && info.size() > 0) return info.filePath();
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> OutsidePictureCache::getOrDownload(QString address) {
    if (std::optional<QString> path = pathIfExistsSync(address)) co_return path;
    // Later callers share the running download and its result, also when that is none. A failure
    // is not remembered, so the next call after it tries again.
    if (auto pending = inFlight_.value(address)) co_return co_await pending->wait();
    auto done = std::make_shared<core::Completer<std::optional<QString>>>();
    inFlight_.insert(address, done);
    std::optional<QString> result = co_await download(address);
    inFlight_.remove(address);
    done->complete(result);
    co_return result;
}

QCoro::Task<std::optional<QString>> OutsidePictureCache::download(QString address) {
    co_await prepare();
    // The first check in getOrDownload() may have failed only because no folder was recorded;
    // prepare() has done that now, so a stored file can be found without the network.
    if (std::optional<QString> path = pathIfExistsSync(address)) co_return path;
    const QString folder = basePath();
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Without a folder there is nowhere to store the picture, and only http and https addresses
    // are fetched.
    if (folder.isEmpty() || !url.isValid() || (scheme != u"http" && scheme != u"https")) co_return std::nullopt;
    chat::OutboundFetchRequest request;
    request.url = url;
    request.maxBytes = limits_.maxBytes;
    request.timeoutMs = limits_.timeoutMs;
    const chat::OutboundFetchResult answer = co_await chat::fetchOutbound(request);
    if (!answer.ok) {
        Logger::warning(limits_.logName + QStringLiteral(".getOrDownload: ") + answer.error);
        co_return std::nullopt;
    }
    // An answer such as 404 or an empty body gives no picture and is not logged, unlike a failed
    // request.
    if (answer.status < 200 || answer.status > 299 || answer.body.isEmpty()) co_return std::nullopt;
    const QString target = folder + QLatin1Char('/') + fileNameForUrl(address);
    // The bytes go to a side name first, so pathIfExistsSync() cannot hand out a half-written
    // picture.
    const QString part = target + QStringLiteral(".tmp");
    platform::ensurePrivateFolder(folder);
    QFile file(part);
    // Made 0600 first: the rename keeps the mode.
    if (!platform::ensurePrivateFile(part) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(answer.body) != answer.body.size()) {
        Logger::warning(limits_.logName + QStringLiteral(".getOrDownload: ") + file.errorString());
        file.close();
        QFile::remove(part);
        co_return std::nullopt;
    }
    file.close();
    // QFile::rename does not replace an existing file, so an old target has to go first.
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        Logger::warning(limits_.logName + QStringLiteral(".getOrDownload: cannot move ") + part);
        co_return std::nullopt;
    }
    trimDirectoryIfNeeded(folder);
    co_return target;
}

void OutsidePictureCache::trimDirectoryIfNeeded(const QString& folder) const {
    QFileInfoList files;
    // Side files of running downloads are neither counted nor removed.
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden))
        if (!info.fileName().endsWith(QLatin1String(".tmp"))) files << info;
    if (files.size() <= limits_.maxFiles) return;
    // Age is the time of last change, so showing a picture does not keep it longer.
    std::stable_sort(files.begin(), files.end(),
                     [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
    // The oldest come first after the sort: with 105 files and a limit of 100, the files at 0 to 4
    // are removed.
    for (qsizetype i = 0; i < files.size() - limits_.maxFiles; ++i) QFile::remove(files[i].filePath());
}

}  // namespace velm::app
