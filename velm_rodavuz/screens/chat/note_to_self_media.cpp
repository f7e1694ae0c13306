#include "velm_rodavuz/screens/chat/note_to_self_media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <stdexcept>

namespace velm::app::note_to_self_media {

QString folderFor(const QString& messageType) {
    if (messageType == u"video") return QStringLiteral("cached_videos");
    if (messageType == u"document") return QStringLiteral("cached_documents");
    if (messageType == u"voice") return QStringLiteral("cached_voices");
    return QStringLiteral("cached_images");
}

QString extensionOf(const QString& path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < path.lastIndexOf(QLatin1Char('/'))) return {};
    return path.mid(dot);
}

Copy persist(const QString& source, const QString& folder, const QString& supportFolder) {
    if (supportFolder.isEmpty()) throw std::runtime_error("no application-support folder");
    const QString target = supportFolder + QLatin1Char('/') + folder;
    if (!QDir().mkpath(target)) throw std::runtime_error("cannot create the folder " + folder.toStdString());
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces) + extensionOf(source);
    const QString copyPath = target + QLatin1Char('/') + name;
    QFile file(source);
    if (!file.copy(copyPath)) {
        QFile::remove(copyPath);
        throw std::runtime_error("cannot copy the file: " + file.errorString().toStdString());
    }
    return Copy{folder + QLatin1Char('/') + name, QFileInfo(copyPath).size()};
}

void discard(const Copy& copy, const QString& supportFolder) {
    if (!copy.relativePath.isEmpty()) QFile::remove(supportFolder + QLatin1Char('/') + copy.relativePath);
}

}  // namespace velm::app::note_to_self_media
