#include "velm_chat/services/media/image_mime_type.h"

#include <QMimeDatabase>

namespace velm::chat {

QString imageMimeTypeOf(const QString& path) {
    const QMimeDatabase types;
    for (const QMimeDatabase::MatchMode mode : {QMimeDatabase::MatchContent, QMimeDatabase::MatchExtension}) {
        const QString name = types.mimeTypeForFile(path, mode).name();
        if (name.startsWith(QLatin1String("image/"))) return name;
    }
    return QStringLiteral("image/jpeg");
}

}  // namespace velm::chat
