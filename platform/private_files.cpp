/*
 * Creates and tightens files and folders at exact modes, 0700 and 0600, through POSIX calls. The
 * ensure functions pass the narrow mode to the creating call itself, and holdMode then corrects an
 * entry that already stood there. writePrivateFile goes through QSaveFile instead, and tightenTree
 * walks an existing folder without following links. Failures come back as false, except in
 * tightenTree, which leaves them out of its count.
 */
#include "platform/private_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velm::platform {

namespace {
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool holdMode(const QByteArray& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return false;
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 0100644 gives
    // 0644, which differs from 0600 and is changed.
    if ((st.st_mode & 07777) == mode) return true;
    return ::chmod(path.constData(), mode) == 0;
}

// Makes the folder and its missing parents at 0700: a parent made at the default mode would
// let others see the names below it.
bool makeFolders(const QString& path) {
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(clean).isDir()) return true;
    const QString parent = QFileInfo(clean).path();
    // Parents come first, since mkdir makes one level only: for /a/b/c with just /a present, b is
    // made, then c. At the root the parent equals the path, which ends the recursion.
    if (parent != clean && !makeFolders(parent)) return false;
    // EEXIST: made meanwhile by another thread, or a file stands where the folder should.
    return ::mkdir(QFile::encodeName(clean).constData(), kFolderMode) == 0 || QFileInfo(clean).isDir();
}

void tightenBelow(const QString& folder, int& changed) {
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        const QByteArray p = QFile::encodeName(entry);
        struct stat st {};
        if (::lstat(p.constData(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const mode_t mode = S_ISDIR(st.st_mode) ? kFolderMode : kFileMode;
        if ((st.st_mode & 07777) == mode) continue;
        if (::chmod(p.constData(), mode) == 0) ++changed;
    }
}
}  // namespace

bool ensurePrivateFolder(const QString& path) {
    if (path.isEmpty() || !makeFolders(path)) return false;
    return holdMode(QFile::encodeName(path), kFolderMode);
}

bool writePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    // The permissions are narrowed before the first byte is written, and commit is reached only
    // after a complete write. A failing step ends the chain.
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         file.write(bytes) == bytes.size() && file.commit();
    if (!written && error) *error = file.errorString();
    return written;
}

int tightenTree(const QString& folder) {
    struct stat st {};
    const QByteArray p = QFile::encodeName(folder);
    if (::lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    int changed = 0;
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(p.constData(), kFolderMode) == 0) ++changed;
    tightenBelow(folder, changed);
    return changed;
}

bool ensurePrivateFile(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    // O_EXCL: a file made here never exists for a moment with a wider mode.
    int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != EEXIST) return false;
    return holdMode(p, kFileMode);
}

bool tightenIfExists(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    // Only a missing path counts as success; another stat error, such as a denied folder search,
    // gives false.
    if (::stat(p.constData(), &st) != 0) return errno == ENOENT;
    return holdMode(p, kFileMode);
}

}  // namespace velm::platform
