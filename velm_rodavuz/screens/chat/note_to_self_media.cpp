#include "velm_rodavuz/screens/chat/note_to_self_media.h"

#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cmath>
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
    if (!platform::ensurePrivateFolder(target))
        throw std::runtime_error("cannot create the folder " + folder.toStdString());
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces) + extensionOf(source);
    const QString copyPath = target + QLatin1Char('/') + name;
    QFile file(source);
    if (!file.copy(copyPath)) {
        QFile::remove(copyPath);
        throw std::runtime_error("cannot copy the file: " + file.errorString().toStdString());
    }
    // The copy took the source's mode.
    platform::tightenIfExists(copyPath);
    return Copy{folder + QLatin1Char('/') + name, QFileInfo(copyPath).size()};
}

void discard(const Copy& copy, const QString& supportFolder) {
    if (!copy.relativePath.isEmpty()) QFile::remove(supportFolder + QLatin1Char('/') + copy.relativePath);
}

std::optional<QList<double>> parseWaveformString(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && doc.isArray()) {
        QList<double> out;
        for (const QJsonValue& v : doc.array()) {
            if (!v.isDouble()) return std::nullopt;
            out << v.toDouble();
        }
        return out;
    }
    QList<double> out;
    for (const QString& piece : text->split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (trimmed.isEmpty()) continue;
        bool ok = false;
        const double v = trimmed.toDouble(&ok);
        if (!ok || !std::isfinite(v)) return std::nullopt;
        out << v;
    }
    if (out.isEmpty()) return std::nullopt;
    return out;
}

}  // namespace velm::app::note_to_self_media
