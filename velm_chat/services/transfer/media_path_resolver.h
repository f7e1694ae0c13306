#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The roots of stored media paths: the application-support folder and the temporary folder.
// Stored forms: a URL ("http…"), a path relative to the support folder, "cache:" + a path
// under the temporary folder, or an absolute path (perhaps of an older installation).
// The folders are kept per thread context; each context initialises its own.
class MediaPathResolver {
public:
    // Resolves and keeps both folders; fails when the platform cannot give them.
    static QCoro::Task<> initialize();
    // At once when both folders are known; otherwise joins the initialisation under way or
    // starts one. A failed one is forgotten, so the next call tries again.
    static QCoro::Task<> ensureInitialized();
    // Both throw StateError before initialisation.
    static QString documentsPath();
    static QString cachePath();

    // The absolute path of a stored form. URLs and empty text come back as they are; a
    // stale absolute path is re-rooted by its media folder, else logged and returned as it
    // is. Throws StateError when it needs a folder that is not known yet.
    static QString resolve(const QString& stored);

    // Whether an existing file, with links and ".." resolved, lies inside one of the
    // application's own media folders or its temporary folder. Files elsewhere (the
    // database, the user's own files) are never ours to delete, whatever a row says.
    static bool isOwnMediaFile(const QString& absolutePath);
};

}  // namespace velm::chat
