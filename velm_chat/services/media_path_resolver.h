#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The roots of stored media paths: the application-support folder and the temporary folder.
class MediaPathResolver {
public:
    // Resolves and keeps both folders; fails when the platform cannot give them.
    static QCoro::Task<> initialize();
    static QString documentsPath();
    static QString cachePath();
    // The absolute file of a stored media path: web addresses and "" as they are, "cache:"
    // under the temporary folder, relative paths under the application-support folder.
    // An absolute path of another installation is re-rooted at its media folder; one that
    // cannot be is logged and returned as it is. Never fails.
    static QString resolve(const QString& storedPath);
};

}  // namespace velm::chat
