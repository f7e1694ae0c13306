#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class AccountId;

// A stored path that would lead out of the program's own folders (a ".." step, an absolute
// path elsewhere, a text that only looks like a URL). Callers treat the file as missing.
class UnsafeMediaPath : public std::runtime_error {
public:
    explicit UnsafeMediaPath(const QString& stored);
};

// The roots of stored media paths: the media folder and the temporary folder of the account
// whose session this context has installed ("accounts/" + owner id under the support folder,
// owner id under the program's private temporary folder). With no session installed nothing
// falls back to the shared roots: a path of an account's folders is refused with
// NoChatSession (logged once), so late work writes nothing.
// Stored forms: a URL ("http…"), a path relative to the media folder, "cache:" + a path
// under the temporary folder, or an absolute path (perhaps of an older installation).
// The folders are kept per thread context; each context initialises its own.
class MediaPathResolver {
public:
    // Resolves and keeps both folders; fails when the platform cannot give them.
    static QCoro::Task<> initialize();
    // At once when both folders are known; otherwise joins the initialisation under way or
    // starts one. A failed one is forgotten, so the next call tries again.
    static QCoro::Task<> ensureInitialized();
    // All throw StateError before initialisation.
    // The session's account's media folder and temporary folder (made at 0700); NoChatSession
    // without a session.
    static QString documentsPath();
    static QString cachePath();
    // One account's folders, whoever is signed in; InvalidAccountId unless the owner is a UUID.
    // accountTemporaryPath makes the folder, accountTemporaryFolderPath only names it.
    static QString accountMediaPath(const AccountId& account);
    static QString accountTemporaryPath(const AccountId& account);
    static QString accountTemporaryFolderPath(const AccountId& account);
    // The session's account's media folder below a support folder (the platform's when none
    // is given), known before initialisation: the caches drawn at start-up live there. None
    // without a session or for an owner id that names no folder.
    static std::optional<QString> sessionAccountFolder(const QString& support = {});
    // The session's account's temporary folder, made at 0700, also known before
    // initialisation (a call push draws its caller's picture there). None without a session.
    static std::optional<QString> sessionTemporaryFolder();
    // The roots themselves: where media of every account lay before they had folders of
    // their own, and the program's private temporary folder.
    static QString supportPath();
    static QString temporaryRootPath();
    // "cached_images/", "temp_uploads/", …: the media folders below a media root.
    static const QStringList& mediaFolders();

    // A copy that the send preparation made for one send (a compressed picture) is named
    // with this prefix in the account's temporary folder; the send removes it when it ends.
    static constexpr const char* kSendCopyPrefix = "send_";
    // Whether an existing file lies in the session's account's temporary folder.
    static bool isTemporaryCopy(const QString& absolutePath);
    // Removes the account's temporary folder with everything in it (sign-out); failures are
    // logged.
    static void emptyAccountTemporaryFolder(const AccountId& account);

    // The stored form of a path: URLs and relative forms as they are, a path under the
    // temporary folder as "cache:" + the rest, one under the support folder relative to it,
    // a stale absolute path cut at its media folder; any other path is logged and kept.
    static QString toRelative(const QString& path);

    // The absolute path of a stored form. URLs ("http://", "https://") and empty text come
    // back as they are; a stale absolute path is re-rooted by its media folder. A form with
    // a ".." step, or an absolute path inside none of the program's folders, throws
    // UnsafeMediaPath. Throws StateError when it needs a folder that is not known yet, and
    // NoChatSession for a file path with no session installed.
    static QString resolve(const QString& stored);
    // A remote location: an http(s) URL, never a file.
    static bool isRemote(const QString& stored);

    // Whether an existing file, with links and ".." resolved, lies inside one of the
    // application's own media folders or its temporary folder. Files elsewhere (the
    // database, the user's own files) are never ours to delete, whatever a row says.
    static bool isOwnMediaFile(const QString& absolutePath);
};

}  // namespace velm::chat
