/*
 * Finds the program's data folders, moves the legacy one to its current place and deletes both on
 * uninstall. Whole trees are deleted only through deleteDirectoryTree(); the parent folders go
 * through rmdir, which refuses a folder that still holds something.
 */
#include "platform/user_data_folders.h"

#include <QDir>
#include <QFileInfo>

namespace velm::platform {

UserDataFolders UserDataFolders::system() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative value is ignored, since it would depend on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return UserDataFolders{base};
}

bool wantsUninstallCleanup(const QStringList& argumentsAfterProgram) {
    return argumentsAfterProgram.contains(QString::fromLatin1(kUninstallCleanupSwitch));
}

namespace {
bool isDirectory(const QString& path) {
    QFileInfo info(path);
    // A symbolic link does not count as a folder, so its target is neither wiped nor migrated.
    return info.exists() && info.isDir() && !info.isSymLink();
}

void deleteDirectoryTree(const QString& path) {
    if (isDirectory(path)) QDir(path).removeRecursively();
}
}  // namespace

bool isDirectoryEmpty(const QString& path) {
    QDir dir(path);
    // An unreadable folder counts as not empty, so the migration leaves it alone.
    if (!dir.exists() || !dir.isReadable()) return false;
    return dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

void runUninstallCleanup(const UserDataFolders& folders) {
    // With an empty root the paths would start at the file system's root, as in "/velm/velm chat".
    if (folders.root.isEmpty()) return;
    deleteDirectoryTree(folders.current());
    deleteDirectoryTree(folders.legacy());
    QDir().rmdir(folders.company());
    QDir().rmdir(folders.legacyParent());
}

void migrateLegacyDataFolder(const UserDataFolders& folders) {
    if (folders.root.isEmpty() || !isDirectory(folders.legacy())) return;
    if (isDirectory(folders.current())) {
        if (!isDirectoryEmpty(folders.current())) return;
        // The empty folder must go first, because the rename needs a free target.
        if (!QDir().rmdir(folders.current())) return;
    }
    QDir().mkpath(folders.company());
    if (QDir().rename(folders.legacy(), folders.current())) QDir().rmdir(folders.legacyParent());
}

}  // namespace velm::platform
