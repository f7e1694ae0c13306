#include "velm_rodavuz/services/saved_media_location.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <stdexcept>

namespace velm::app::SavedMediaLocation {

namespace {
constexpr int kMaxAttempts = 10000;

// Opens the first free name with a create-only open, so two saves (or a file made meanwhile)
// can never share one.
QString writeFirstFree(const QString& folder, const QString& base, const QString& extension,
                       const std::function<bool(QFile&)>& fill) {
    for (int n = 1; n <= kMaxAttempts; ++n) {
        const QString name = base + (n == 1 ? QString() : QStringLiteral("_") + QString::number(n)) + extension;
        QFile out(QDir(folder).filePath(name));
        if (out.exists()) continue;
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (out.exists()) continue;
            throw std::runtime_error(out.errorString().toStdString());
        }
        if (!fill(out)) {
            const QString error = out.errorString();
            out.close();
            out.remove();
            throw std::runtime_error(error.toStdString());
        }
        out.close();
        return name;
    }
    throw std::runtime_error("no free file name");
}
}  // namespace

QString ensureDesktopVelmDownloadDirectory() {
    const QString folder = platform::AppFolders::instance().downloads() + QStringLiteral("/velm");
    if (!QDir().mkpath(folder)) throw std::runtime_error(("cannot make the folder " + folder).toStdString());
    return folder;
}

QString sniffImageExtension(const QByteArray& b) {
    if (b.startsWith("\xFF\xD8\xFF")) return QStringLiteral(".jpg");
    if (b.startsWith("\x89PNG\r\n\x1A\n")) return QStringLiteral(".png");
    if (b.startsWith("GIF87a") || b.startsWith("GIF89a")) return QStringLiteral(".gif");
    if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") return QStringLiteral(".webp");
    if (b.startsWith("BM")) return QStringLiteral(".bmp");
    if (b.size() >= 12 && b.mid(4, 4) == "ftyp") {
        const QByteArray brand = b.mid(8, 4);
        if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return QStringLiteral(".heic");
        if (brand == "avif") return QStringLiteral(".avif");
    }
    return QStringLiteral(".jpg");
}

QString writeNewFile(const QString& folder, const QString& base, const QString& extension, const QByteArray& bytes) {
    return writeFirstFree(folder, base, extension, [&bytes](QFile& out) { return out.write(bytes) == bytes.size(); });
}

QString copyToNewFile(const QString& folder, const QString& base, const QString& extension, const QString& source) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
    return writeFirstFree(folder, base, extension, [&in](QFile& out) {
        QByteArray chunk;
        while (!(chunk = in.read(1 << 20)).isEmpty())
            if (out.write(chunk) != chunk.size()) return false;
        return in.error() == QFile::NoError;
    });
}

namespace {
QString stampedName(const QString& prefix, const core::DateTime& timestamp) {
    const core::DateTime t = timestamp.toLocal();
    auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    return prefix + QString::number(t.year()) + QLatin1Char('-') + two(t.month()) + QLatin1Char('-') + two(t.day()) +
           QLatin1Char('_') + two(t.hour()) + QLatin1Char('-') + two(t.minute()) + QLatin1Char('-') + two(t.second());
}
}  // namespace

QString imageBaseName(const core::DateTime& timestamp) { return stampedName(QStringLiteral("velm_image_"), timestamp); }
QString voiceBaseName(const core::DateTime& timestamp) { return stampedName(QStringLiteral("velm_voice_"), timestamp); }

}  // namespace velm::app::SavedMediaLocation
