#include "velm_chat/services/transfer/forward_media.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QFileInfo>

namespace velm::chat::forward_media {

namespace {

bool isWebAddress(const QString& path) {
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

bool unfinishedDownload(const std::optional<QString>& status) {
    static const QStringList unfinished = {QStringLiteral("downloading"), QStringLiteral("pending"),
                                           QStringLiteral("paused"), QStringLiteral("failed"),
                                           QStringLiteral("cancelled")};
    return status && unfinished.contains(*status);
}

}  // namespace

std::optional<QString> ownMediaFile(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty() || isWebAddress(*stored)) return std::nullopt;
    QString resolved;
    try {
        resolved = MediaPathResolver::resolve(*stored);
    } catch (...) {
        return std::nullopt;
    }
    if (!QFileInfo(resolved).isFile()) return std::nullopt;
    if (!MediaPathResolver::isOwnMediaFile(resolved)) {
        Logger::warning(QStringLiteral("forward: refusing a media path outside the app's folders: ") + *stored);
        return std::nullopt;
    }
    return resolved;
}

bool isMessageMediaReadyForForward(const Message& message, const std::optional<QString>& imageOverride) {
    const QString& type = message.type;
    if (type == u"text" || type == u"system" || type == u"gif") return true;
    if (type == u"image" && imageOverride && !imageOverride->isEmpty()) return ownMediaFile(imageOverride).has_value();
    static const QStringList media = {QStringLiteral("voice"),    QStringLiteral("audio"), QStringLiteral("image"),
                                      QStringLiteral("video"),    QStringLiteral("document"),
                                      QStringLiteral("sticker")};
    if (!media.contains(type)) return true;
    if (unfinishedDownload(message.downloadStatus)) return false;
    const std::optional<QString> file = ownMediaFile(message.mediaPath);
    if (!file) return false;
    if (type == u"video" && message.videoThumbnailPath && !message.videoThumbnailPath->isEmpty() &&
        !ownMediaFile(message.videoThumbnailPath)) {
        return false;
    }
    if ((type == u"voice" || type == u"audio") && file->endsWith(QLatin1String(".enc"))) return false;
    return true;
}

}  // namespace velm::chat::forward_media
