#include "platform/private_files.h"

#include <QDir>
#include <QFile>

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
    if ((st.st_mode & 07777) == mode) return true;
    return ::chmod(path.constData(), mode) == 0;
}
}  // namespace

bool ensurePrivateFolder(const QString& path) {
    if (path.isEmpty() || !QDir().mkpath(path)) return false;
    return holdMode(QFile::encodeName(path), kFolderMode);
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
    if (::stat(p.constData(), &st) != 0) return errno == ENOENT;
    return holdMode(p, kFileMode);
}

}  // namespace velm::platform
