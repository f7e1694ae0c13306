#include "velm_chat/services/transfer/media_size_limits.h"

namespace velm::chat::media_size_limits {

namespace {
QString megabytesText(qint64 bytes) { return QString::number(double(bytes) / double(kMegabyte), 'f', 1); }
}  // namespace

std::optional<Limit> limitFor(const QString& type) {
    qint64 megabytes = 0;
    if (type == u"image") megabytes = kImageMb;
    else if (type == u"video") megabytes = kVideoMb;
    else if (type == u"document") megabytes = kDocumentMb;
    else if (type == u"voice" || type == u"audio" || type == u"sticker") megabytes = kOtherMb;
    else return std::nullopt;
    return Limit{megabytes, megabytes * kMegabyte};
}

std::optional<QString> refusalFor(const QString& type, qint64 bytes) {
    const std::optional<Limit> limit = limitFor(type);
    if (!limit || bytes <= limit->bytes) return std::nullopt;
    const QString mb = QString::number(limit->megabytes);
    if (type == u"document") {
        return QStringLiteral("The selected document (") + megabytesText(bytes) + QStringLiteral(" MB) exceeds the maximum size of ") +
               mb + QStringLiteral(" MB.");
    }
    if (type == u"video") {
        return QStringLiteral("The video (") + megabytesText(bytes) + QStringLiteral(" MB) exceeds the maximum of ") + mb +
               QStringLiteral(" MB.");
    }
    if (type == u"image") {
        return QStringLiteral("The image (") + megabytesText(bytes) + QStringLiteral(" MB) exceeds the maximum size of ") + mb +
               QStringLiteral(" MB.");
    }
    return QStringLiteral("The file (") + megabytesText(bytes) + QStringLiteral(" MB) exceeds the maximum size of ") + mb +
           QStringLiteral(" MB.");
}

qint64 largestStoredBytes() { return kStoredObjectBytes; }

}  // namespace velm::chat::media_size_limits
