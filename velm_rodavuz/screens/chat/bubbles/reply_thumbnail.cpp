/*
 * Turns a quoted message's type and stored path into an address for a picture, letting web
 * addresses through as they are and checking stored paths against the disk.
 */
#include "velm_rodavuz/screens/chat/bubbles/reply_thumbnail.h"

#include "velm_chat/services/transfer/media_path_resolver.h"

#include <QFileInfo>
#include <QUrl>

#include <exception>

namespace velm::app {

QString replyThumbnailSource(const QString& type, const QString& path) {
    if (path.isEmpty() || !(type == u"image" || type == u"video" || type == u"sticker" || type == u"gif")) return {};
    if (path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"))) return path;
    try {
        const QString file = chat::MediaPathResolver::resolve(path);
        return QFileInfo(file).isFile() ? QUrl::fromLocalFile(file).toString() : QStringLiteral("missing");
    } catch (const std::exception&) {
        // A path the resolver throws on gets the same answer as a file that is absent.
        return QStringLiteral("missing");
    }
}

}  // namespace velm::app
