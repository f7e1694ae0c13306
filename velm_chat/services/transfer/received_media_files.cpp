#include "velm_chat/services/transfer/received_media_files.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace velm::chat::received_media_files {

bool isPlainName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(QLatin1String(".."))) return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            return false;
        }
    }
    return true;
}

namespace {

// The longest start of text with at most max characters that ends at a grapheme boundary.
QString cutAtGrapheme(const QString& text, int max) {
    if (text.size() <= max) return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(max);
    if (!finder.isAtBoundary()) finder.toPreviousBoundary();
    const qsizetype at = finder.position();
    return text.left(at < 0 ? 0 : at);
}

}  // namespace

std::optional<QString> safeDocumentName(const QString& originalFilename) {
    QString name = originalFilename;
    const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    if (cut >= 0) name = name.mid(cut + 1);
    QString kept;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            continue;
        }
        kept.append(c);
    }
    kept = kept.trimmed();
    if (kept.size() > kMaxDocumentNameChars) {
        const qsizetype dot = kept.lastIndexOf(u'.');
        const QString extension = dot > 0 && kept.size() - dot <= 16 ? kept.mid(dot) : QString();
        kept = cutAtGrapheme(kept.left(kept.size() - extension.size()), kMaxDocumentNameChars - int(extension.size())) +
               extension;
    }
    if (!isPlainName(kept)) return std::nullopt;
    return kept;
}

std::optional<Destination> destinationFor(const QString& type, const QString& messageId,
                                          const std::optional<QString>& originalFilename) {
    if (!isPlainName(messageId)) return std::nullopt;
    if (type == u"image") return Destination{QStringLiteral("cached_images"), QStringLiteral("image_") + messageId + QStringLiteral(".jpg")};
    if (type == u"voice" || type == u"audio") {
        return Destination{QStringLiteral("cached_voices"), type + QLatin1Char('_') + messageId + QStringLiteral(".m4a")};
    }
    if (type == u"video") return Destination{QStringLiteral("cached_videos"), QStringLiteral("video_") + messageId + QStringLiteral(".mp4")};
    if (type == u"sticker") {
        return Destination{QStringLiteral("cached_stickers"), QStringLiteral("sticker_") + messageId + QStringLiteral(".webp")};
    }
    if (type == u"document") {
        const std::optional<QString> safe =
            originalFilename && !originalFilename->isEmpty() ? safeDocumentName(*originalFilename) : std::nullopt;
        if (safe) return Destination{QStringLiteral("cached_documents"), QStringLiteral("doc_") + messageId + QLatin1Char('_') + *safe};
        return Destination{QStringLiteral("cached_documents"), QStringLiteral("document_") + messageId + QStringLiteral(".bin")};
    }
    return std::nullopt;
}

std::optional<QString> pathInside(const QString& folder, const QString& name) {
    if (!isPlainName(name)) return std::nullopt;
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
    if (QFileInfo(path).absolutePath() != root) return std::nullopt;
    return path;
}

bool isMediaType(const QString& type) {
    return type == u"image" || type == u"voice" || type == u"audio" || type == u"video" || type == u"document" ||
           type == u"sticker";
}

std::optional<QString> tempFileName(const QString& type, const QString& messageId) {
    if (!isMediaType(type) || !isPlainName(messageId)) return std::nullopt;
    return QStringLiteral("encrypted_") + type + QLatin1Char('_') + messageId + QStringLiteral(".enc");
}

}  // namespace velm::chat::received_media_files
