/*
 * Finds the files on this device that belong to a message, either from its stored path or from
 * names built out of its id. Stored paths pass through MediaPathResolver, while thumbnails and
 * cached copies are looked up under the support folder. An empty string is the common answer for
 * "no such file", whether the input was refused, the folder is unknown or the file is missing.
 */
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_files.h"

#include "core/async.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/received_media_files.h"
#include "velm_chat/utils/message_id_form.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QUrl>

namespace velm::app::media_bubble_files {

namespace {
// A failure to get the folder becomes an empty string, so callers must test for it before they use
// the path.
QString supportFile(const QString& relative) {
    try {
        return chat::MediaPathResolver::documentsPath() + QLatin1Char('/') + relative;
    } catch (...) {
        return QString();
    }
}
}  // namespace

QString resolvedPath(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty()) return QString();
    // A remote address is returned before the resolver's path rule is applied to it.
    if (chat::MediaPathResolver::isRemote(*stored)) return *stored;
    try {
        return chat::MediaPathResolver::resolve(stored->startsWith(QLatin1String("file:")) ? QUrl(*stored).toLocalFile()
                                                                                          : *stored);
    } catch (const std::exception&) {
        return QString();
    }
}

QString existingLocalFile(const std::optional<QString>& stored) {
    const QString path = resolvedPath(stored);
    if (path.isEmpty() || chat::MediaPathResolver::isRemote(path)) return QString();
    // isFile() also turns down a directory of that name.
    return QFileInfo(path).isFile() ? path : QString();
}

QString existingThumbnail(const QString& messageId) {
    // The id becomes part of a file name, so its form is checked before a path is built.
    if (!chat::isUuidMessageId(messageId)) return QString();
    const QString path = supportFile(QStringLiteral("video_thumbnails/thumb_") + messageId + QStringLiteral(".jpg"));
    return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

QString cachedVideo(const QString& messageId) {
    if (!chat::isUuidMessageId(messageId)) return QString();
    // The order matters when several copies exist: ".mp4" wins over ".mov".
    for (const char* extension : {".mp4", ".mov", ".avi", ".webm"}) {
        const QString path = supportFile(QStringLiteral("cached_videos/") + messageId + QLatin1String(extension));
        if (!path.isEmpty() && QFileInfo(path).isFile()) return path;
    }
    return QString();
}

QString cachedDocument(const QString& messageId, const QString& safeName) {
    if (!chat::isUuidMessageId(messageId)) return QString();
    const QString folder = supportFile(QStringLiteral("cached_documents"));
    if (folder.isEmpty()) return QString();
    const QString name = safeName.isEmpty() ? messageId + QStringLiteral(".bin") : messageId + QLatin1Char('_') + safeName;
    // The name holds text other than the checked id, so the path is built by pathInside; no result
    // counts as no file.
    const std::optional<QString> path = chat::received_media_files::pathInside(folder, name);
    return path && QFileInfo(*path).isFile() ? *path : QString();
}

}  // namespace velm::app::media_bubble_files
