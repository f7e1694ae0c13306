#include "platform/app_folders.h"

#include "platform/private_files.h"

#include <QDir>
#include <QStandardPaths>

#include <atomic>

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
    return ensured(QDir::tempPath() + QStringLiteral("/velm chat"));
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
QString RootedAppFolders::temporary() const { return sub("tmp"); }
QString RootedAppFolders::documents() const { return sub("documents"); }
QString RootedAppFolders::downloads() const { return sub("downloads"); }

}  // namespace velm::platform
