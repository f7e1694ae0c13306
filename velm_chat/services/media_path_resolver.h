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
};

}  // namespace velm::chat
