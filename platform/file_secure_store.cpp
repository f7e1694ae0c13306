/*
 * Keeps string entries in a single JSON object on disk and reads that file anew for every
 * operation, so no cached copy can go stale when another process writes. Reads take the in-process
 * mutex alone and rely on the rename in save() for whole content. Writes and removals both go
 * through change(), which holds the mutex and then the file lock across load, edit and save.
 */
#include "platform/file_secure_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velm::platform {

namespace {
[[noreturn]] void fail(const QString& what, const QString& path, int err) {
    // The three-argument arg() fills all places at once, so a "%1" inside a path is not taken for
    // a placeholder.
    throw SecureStoreError(QStringLiteral("secure file %1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))).toStdString());
}

// Holds the exclusive lock on the side file for one read-modify-write.
class FileGuard {
public:
    // The lock sits on a side file because save() replaces the data file by rename: a lock on the
    // data file would stay with the replaced one. Closing the descriptor releases it.
    explicit FileGuard(const QString& path) {
        const QByteArray p = QFile::encodeName(path);
        fd_ = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) fail(QStringLiteral("lock"), path, errno);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Kept before close(), which may overwrite errno.
                int err = errno;
                ::close(fd_);
                fail(QStringLiteral("lock"), path, err);
            }
        }
    }
    ~FileGuard() { ::close(fd_); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

private:
    int fd_ = -1;
};

QJsonObject load(const QString& path) {
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) throw SecureStoreError(("secure file unreadable: " + path).toStdString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Damaged content throws instead of counting as empty; otherwise the next change would
    // overwrite every entry with a single new one.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw SecureStoreError(("secure file corrupt: " + path).toStdString());
    }
    return doc.object();
}

void writeAll(int fd, const QByteArray& data, const QString& path) {
    qint64 done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(QStringLiteral("write"), path, errno);
        }
        done += n;
    }
}

// Writes beside the file and renames over it, so readers see the old or the new content.
void save(const QString& path, const QJsonObject& entries) {
    const QString tmp = path + QStringLiteral(".tmp");
    const QByteArray t = QFile::encodeName(tmp);
    int fd = ::open(t.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(QStringLiteral("create"), tmp, errno);
    try {
        // The mode given to open() applies only to a file it creates, so a leftover temporary file
        // is narrowed here before secrets go in.
        if (::fchmod(fd, 0600) != 0) fail(QStringLiteral("chmod"), tmp, errno);
        writeAll(fd, QJsonDocument(entries).toJson(QJsonDocument::Compact), tmp);
        // Synced before the rename, so the name does not move to content that has yet to reach the
        // disk.
        if (::fsync(fd) != 0) fail(QStringLiteral("sync"), tmp, errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (::rename(t.constData(), QFile::encodeName(path).constData()) != 0) fail(QStringLiteral("rename"), path, errno);
}
}  // namespace

FileSecureStore::FileSecureStore(QString path) : path_(std::move(path)) {}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key) {
    std::lock_guard lock(mutex_);
    const QJsonObject entries = load(path_);
    auto it = entries.constFind(key);
    if (it == entries.constEnd()) co_return std::nullopt;
    co_return it->toString();
}

QCoro::Task<> FileSecureStore::write(QString key, QString value) {
    change(key, value);
    co_return;
}

QCoro::Task<> FileSecureStore::remove(QString key) {
    change(key, std::nullopt);
    co_return;
}

QCoro::Task<QStringList> FileSecureStore::keys() {
    std::lock_guard lock(mutex_);
    co_return load(path_).keys();
}

// Takes the mutex itself, and the mutex is not recursive: callers must not hold it. No value means
// removal.
void FileSecureStore::change(const QString& key, const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    // Comes before the guard, since opening the lock file creates the file but not its directory.
    QDir().mkpath(QFileInfo(path_).absolutePath());
    FileGuard guard(path_ + QStringLiteral(".lock"));
    QJsonObject entries = load(path_);
    if (value) {
        entries.insert(key, *value);
    } else if (entries.contains(key)) {
        entries.remove(key);
    } else {
        // Removing an absent key leaves the file untouched.
        return;
    }
    save(path_, entries);
}

}  // namespace velm::platform
