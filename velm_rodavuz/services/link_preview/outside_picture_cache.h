#pragma once

#include "core/completer.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// What one folder of pictures from outside addresses keeps and may fetch.
struct OutsidePictureLimits {
    QString folderName;
    int maxFiles = 200;
    qint64 maxBytes = 2097152;
    qint64 timeoutMs = 18000;
    QString logName;
};

// Pictures named by outside addresses (a page's preview picture, a GIF), one file per
// address in a folder of the application-support folder, each under a byte cap, fetched
// under the outbound fetch policy; the oldest files leave first. Never throws to its caller.
class OutsidePictureCache {
public:
    explicit OutsidePictureCache(OutsidePictureLimits limits);

    QCoro::Task<> prepare();
    // The picture's file when the folder is known and the file has bytes.
    std::optional<QString> pathIfExistsSync(const QString& address) const;
    // One download per address at a time; callers of the same address share it.
    QCoro::Task<std::optional<QString>> getOrDownload(QString address);
    // The folder, or empty while the support folder is not recorded.
    QString basePath() const;
    const OutsidePictureLimits& limits() const { return limits_; }

    // Lower-case SHA-256 hex of the address and an extension guessed from its path.
    static QString fileNameForUrl(const QString& address);
    static QString extensionGuess(const QString& address);

private:
    QCoro::Task<std::optional<QString>> download(QString address);
    void trimDirectoryIfNeeded(const QString& folder) const;

    OutsidePictureLimits limits_;
    QHash<QString, std::shared_ptr<core::Completer<std::optional<QString>>>> inFlight_;
};

// The pictures of link previews: "link_preview_og_images", 200 files of at most 2 MiB.
class LinkPreviewOgImageCache {
public:
    static constexpr int kMaxFiles = 200;
    static constexpr qint64 kMaxBytes = 2097152;
    static OutsidePictureCache& instance();
    static std::optional<QString> pathIfExistsSync(const QString& address) { return instance().pathIfExistsSync(address); }
};

}  // namespace velm::app
