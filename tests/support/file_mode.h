#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace velm::test {

// The permission bits of a file or folder; 0 when it is missing.
inline mode_t fileMode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace velm::test
