#include "platform/app_folders.h"

#include "platform/private_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>

#include <unistd.h>

namespace velm::platform {

namespace {
std::atomic<AppFolders*> installed{nullptr};

QString ensured(const QString& path) {
    QDir().mkpath(path);
    return path;
}

QString standard(QStandardPaths::StandardLocation loc, const QString& fallback) {
    QString p = QStandardPaths::writableLocation(loc);
    return p.isEmpty() ? fallback : p;
}
}  // namespace

AppFolders& AppFolders::instance() {
    static SystemAppFolders system;
    AppFolders* f = installed.load(std::memory_order_acquire);
    return f ? *f : system;
}

void AppFolders::install(AppFolders* folders) { installed.store(folders, std::memory_order_release); }

QString SystemAppFolders::applicationSupport() const {
    QString base = standard(QStandardPaths::GenericDataLocation, QDir::homePath() + QStringLiteral("/.local/share"));
    const QString folder = base + QStringLiteral("/velm/velm chat");
    ensurePrivateFolder(folder);
    return folder;
}

QString SystemAppFolders::temporary() const {
    // The user's own runtime folder (0700 by the desktop's rule), else the cache folder: the
    // system's temporary folder is shared by every user of the machine.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString base = !runtime.isEmpty() && QFileInfo(runtime).isDir()
                             ? runtime
                             : standard(QStandardPaths::GenericCacheLocation, QDir::homePath() + QStringLiteral("/.cache")) +
                                   QStringLiteral("/velm");
    const QString folder = base + QStringLiteral("/velm chat");
    ensurePrivateFolder(folder);
    return folder;
}

QString legacySharedTemporary() { return QDir::tempPath() + QStringLiteral("/velm chat"); }

void removeOwnFilesInLegacyTemporary() {
    const QString folder = legacySharedTemporary();
    if (!QFileInfo::exists(folder)) return;
    const uint me = ::getuid();
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (it.fileInfo().ownerId() == me) QFile::remove(file);
    }
    // Folders left empty go, the shared one last; one holding another user's files stays.
    QStringList folders;
    QDirIterator dirs(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (dirs.hasNext()) folders << dirs.next();
    std::sort(folders.begin(), folders.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& f : folders) QDir().rmdir(f);
    QDir().rmdir(folder);
}

QString SystemAppFolders::documents() const {
    return ensured(standard(QStandardPaths::DocumentsLocation, QDir::homePath() + QStringLiteral("/Documents")));
}

QString SystemAppFolders::downloads() const {
    return ensured(standard(QStandardPaths::DownloadLocation, QDir::homePath() + QStringLiteral("/Downloads")));
}

RootedAppFolders::RootedAppFolders(QString root) : root_(std::move(root)) {}

QString RootedAppFolders::sub(const char* name) const {
    return ensured(root_ + QLatin1Char('/') + QLatin1String(name));
}

QString RootedAppFolders::applicationSupport() const {
    const QString folder = root_ + QStringLiteral("/support");
    ensurePrivateFolder(folder);
    return folder;
}
QString RootedAppFolders::temporary() const {
    const QString folder = root_ + QStringLiteral("/tmp");
    ensurePrivateFolder(folder);
    return folder;
}
QString RootedAppFolders::documents() const { return sub("documents"); }
QString RootedAppFolders::downloads() const { return sub("downloads"); }

}  // namespace velm::platform
