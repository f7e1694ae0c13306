/*
 * Judges whether a stored message's media can be sent again from local files, and rebuilds the
 * waveform and video dimensions that travel with it. Each path is put to ownMediaFile, which turns
 * a stored text into a checked absolute path or none; the readiness test calls it for the image
 * override, the media path and a video's thumbnail. Nothing is kept between calls, so an answer
 * holds only for the disk as it was at that moment.
 */
#include "velm_chat/services/transfer/forward_media.h"

#include "core/json_number.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/waveform_placeholder.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velm::chat::forward_media {

namespace {

bool isWebAddress(const QString& path) {
    return path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"));
}

// An unset status, or one not listed, does not block: the file test in the caller then decides.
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
    // resolve throws for a path outside the media folders, before initialisation and without a
    // session; here each of these simply means no file.
    try {
        resolved = MediaPathResolver::resolve(*stored);
    } catch (...) {
        return std::nullopt;
    }
    if (!QFileInfo(resolved).isFile()) return std::nullopt;
    // resolve confines the path by its text only. This test compares the canonical path, so a link
    // inside a media folder that leads elsewhere is refused here.
    if (!MediaPathResolver::isOwnMediaFile(resolved)) {
        Logger::warning(QStringLiteral("forward: refusing a media path outside the app's folders: ") + *stored);
        return std::nullopt;
    }
    return resolved;
}

bool isMessageMediaReadyForForward(const Message& message, const std::optional<QString>& imageOverride) {
    const QString& type = message.type;
    if (type == u"text" || type == u"system" || type == u"gif") return true;
    // A non-empty override decides alone: the row's download status and own path are not looked
    // at.
    if (type == u"image" && imageOverride && !imageOverride->isEmpty()) return ownMediaFile(imageOverride).has_value();
    static const QStringList media = {QStringLiteral("voice"),    QStringLiteral("audio"), QStringLiteral("image"),
                                      QStringLiteral("video"),    QStringLiteral("document"),
                                      QStringLiteral("sticker")};
    // A type in neither list counts as ready, without a file test.
    if (!media.contains(type)) return true;
    if (unfinishedDownload(message.downloadStatus)) return false;
    const std::optional<QString> file = ownMediaFile(message.mediaPath);
    if (!file) return false;
    // A video without a thumbnail path passes, but a path that is set and leads to no own file
    // blocks it.
    if (type == u"video" && message.videoThumbnailPath && !message.videoThumbnailPath->isEmpty() &&
        !ownMediaFile(message.videoThumbnailPath)) {
        return false;
    }
    if ((type == u"voice" || type == u"audio") && file->endsWith(QLatin1String(".enc"))) return false;
    return true;
}

QList<double> forwardedWaveform(const std::optional<QString>& stored) {
    if (!stored || stored->isEmpty()) return {};
    QList<double> out;
    // One bad entry discards the whole reading: "0.1,x" gives the placeholder, not a list of 0.1.
    // So does a trailing comma, whose empty last part is no number, while "[]" reads well and
    // gives an empty list.
    bool read = true;
    if (stored->startsWith(QLatin1Char('['))) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &error);
        read = error.error == QJsonParseError::NoError && doc.isArray();
        for (const QJsonValue& v : doc.array()) {
            if (!v.isDouble()) {
                read = false;
                break;
            }
            out << v.toDouble();
        }
    } else {
        for (const QString& part : stored->split(QLatin1Char(','))) {
            bool ok = false;
            const double value = part.trimmed().toDouble(&ok);
            if (!ok) {
                read = false;
                break;
            }
            out << value;
        }
    }
    if (read) return out;
    return placeholderWaveform();
}

std::optional<QJsonObject> forwardedVideoDimensions(const std::optional<QString>& stored) {
    if (!stored) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject dims = doc.object();
    // An empty object passes, as there is no value to refuse. The comparison as doubles refuses a
    // fraction such as 640.5, which equals no whole number.
    for (const QJsonValue& v : dims) {
        const std::optional<int> whole = core::jsonInteger<int>(v);
        if (!whole || double(*whole) != v.toDouble()) return std::nullopt;
    }
    return dims;
}

}  // namespace velm::chat::forward_media
