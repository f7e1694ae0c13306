#include "velm_chat/services/transfer/media_path_resolver.h"

#include "core/completer.h"
#include "core/thread_context.h"
#include "platform/app_folders.h"
#include "platform/private_files.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/logger.h"
#include "velm_chat/utils/state_error.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>
#include <stdexcept>

namespace velm::chat {

namespace {
struct Paths {
    QString documents;  // the application-support folder
    QString cache;      // the program's private temporary folder
    // The temporary folder of the account last asked for, made private once.
    QString preparedTemporary;
    // The folders they were resolved from: another set installed (a test's) resolves again.
    const platform::AppFolders* from = nullptr;
    std::shared_ptr<core::Completer<void>> pending;
    // The session revision of the last refusal logged.
    int refusalLoggedAt = -1;
};
Paths& paths() { return core::ThreadContext::local<Paths>(); }

}  // namespace

// The media folders, in the order a stale path is matched against them.
const QStringList& MediaPathResolver::mediaFolders() {
    static const QStringList prefixes = {
        QStringLiteral("cached_voices/"),  QStringLiteral("cached_images/"),     QStringLiteral("cached_videos/"),
        QStringLiteral("cached_documents/"), QStringLiteral("cached_stickers/"), QStringLiteral("video_thumbnails/"),
        QStringLiteral("voice_messages/"), QStringLiteral("image_messages/"),    QStringLiteral("video_messages/"),
        QStringLiteral("document_messages/"), QStringLiteral("sent_stickers/"),  QStringLiteral("temp_downloads/"),
        QStringLiteral("temp_uploads/")};
    return prefixes;
}

namespace {
const QStringList& knownDirPrefixes() { return MediaPathResolver::mediaFolders(); }

const QString& folderOrThrow(const QString& folder) {
    if (folder.isEmpty()) {
        throw StateError(QStringLiteral("MediaPathResolver not initialized. Call MediaPathResolver.initialize() first."));
    }
    return folder;
}

// The account of this context's session; none when no account is signed in.
std::optional<AccountId> sessionAccount() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) return std::nullopt;
    return session->account();
}

// Work that reaches an account's folders with no session installed (a task that outlived its
// sign-out) is refused: the shared roots would mix it with every other account's files.
// Logged once for each stretch without a session.
[[noreturn]] void refuseWithoutSession() {
    const int revision = ChatSession::revision().value();
    if (paths().refusalLoggedAt != revision) {
        paths().refusalLoggedAt = revision;
        Logger::warning(QStringLiteral("[MEDIA_PATHS] refused: no account's session is installed; nothing written"));
    }
    throw NoChatSession::instance();
}

// Before initialisation a StateError, whoever is signed in.
AccountId requireSessionAccount() {
    folderOrThrow(paths().documents);
    folderOrThrow(paths().cache);
    std::optional<AccountId> account = sessionAccount();
    if (!account) refuseWithoutSession();
    return *account;
}

// The owner id names a folder: only a canonical UUID may.
const QString& folderName(const AccountId& account) {
    if (!isCanonicalUuid(account.owner())) throw InvalidAccountId(account.owner());
    return account.owner();
}

QString joined(const QString& root, const QString& rest) {
    return rest.isEmpty() ? root : root + QLatin1Char('/') + rest;
}

// A text below a folder: no empty, "." or ".." step, no NUL, not absolute.
bool isConfinedRest(const QString& rest) {
    if (rest.contains(QChar(u'\0')) || QDir::isAbsolutePath(rest)) return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    for (const QString& step : rest.split(separators)) {
        if (step == u".." || step == u".") return false;
    }
    return true;
}

// path equals folder or lies below it, by text.
bool startsWithFolder(const QString& path, const QString& folder) {
    if (folder.isEmpty() || !path.startsWith(folder)) return false;
    return path.size() == folder.size() || path.at(folder.size()) == u'/' || folder.endsWith(u'/');
}

// Below the temporary folder anywhere; below the support folder only in a media folder (the
// database and the key files live beside them).
QString inCache(const QString& rest, const QString& stored) {
    if (!isConfinedRest(rest)) throw UnsafeMediaPath(stored);
    return joined(MediaPathResolver::accountTemporaryFolderPath(requireSessionAccount()), rest);
}

QString inMediaFolder(const QString& rest, const QString& stored) {
    const QString& documents = MediaPathResolver::documentsPath();
    if (!isConfinedRest(rest)) throw UnsafeMediaPath(stored);
    for (const QString& prefix : knownDirPrefixes()) {
        if (rest.startsWith(prefix) && rest.size() > prefix.size()) return joined(documents, rest);
    }
    throw UnsafeMediaPath(stored);
}

// The rest after a folder prefix, without one leading separator.
QString restAfter(const QString& path, const QString& folder) {
    QString rest = path.mid(folder.size());
    if (rest.startsWith(u'/') || rest.startsWith(u'\\')) rest.remove(0, 1);
    return rest;
}

bool isInside(const QString& canonicalFile, const QString& folder) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !root.isEmpty() && canonicalFile.startsWith(root + QLatin1Char('/'));
}
}  // namespace

QCoro::Task<> MediaPathResolver::initialize() {
    const auto& folders = platform::AppFolders::instance();
    const QString documents = folders.applicationSupport();
    const QString cache = folders.temporary();
    if (documents.isEmpty() || cache.isEmpty()) {
        throw std::runtime_error("MediaPathResolver: the platform gave no application-support or temporary folder");
    }
    paths().documents = documents;
    paths().cache = cache;
    paths().from = &folders;
    Logger::info(QStringLiteral("MediaPathResolver initialized: documents=") + documents + QStringLiteral(", cache=") +
                 cache);
    co_return;
}

QCoro::Task<> MediaPathResolver::ensureInitialized() {
    if (!paths().documents.isEmpty() && !paths().cache.isEmpty() && paths().from == &platform::AppFolders::instance()) {
        co_return;
    }
    if (auto pending = paths().pending) {
        co_await pending->wait();
        co_return;
    }
    auto done = std::make_shared<core::Completer<void>>();
    paths().pending = done;
    std::exception_ptr failure;
    try {
        co_await initialize();
    } catch (...) {
        failure = std::current_exception();
    }
    paths().pending.reset();
    if (failure) {
        done->fail(failure);
        std::rethrow_exception(failure);
    }
    done->complete();
}

QString MediaPathResolver::supportPath() { return folderOrThrow(paths().documents); }

QString MediaPathResolver::temporaryRootPath() { return folderOrThrow(paths().cache); }

QString MediaPathResolver::accountMediaPath(const AccountId& account) {
    return supportPath() + QStringLiteral("/accounts/") + folderName(account);
}

QString MediaPathResolver::accountTemporaryPath(const AccountId& account) {
    Paths& p = paths();
    const QString folder = folderOrThrow(p.cache) + QLatin1Char('/') + folderName(account);
    if (p.preparedTemporary != folder) {
        if (!platform::ensurePrivateFolder(folder)) {
            throw std::runtime_error(("MediaPathResolver: could not make the private folder " + folder).toStdString());
        }
        p.preparedTemporary = folder;
    }
    return folder;
}

std::optional<QString> MediaPathResolver::sessionAccountFolder(const QString& support) {
    const std::optional<AccountId> account = sessionAccount();
    if (!account || !isCanonicalUuid(account->owner())) return std::nullopt;
    const QString root = support.isEmpty() ? platform::AppFolders::instance().applicationSupport() : support;
    if (root.isEmpty()) return std::nullopt;
    return root + QStringLiteral("/accounts/") + account->owner();
}

std::optional<QString> MediaPathResolver::sessionTemporaryFolder() {
    const std::optional<AccountId> account = sessionAccount();
    if (!account || !isCanonicalUuid(account->owner())) return std::nullopt;
    // Before initialisation (or after another set of folders was installed) the platform says.
    const platform::AppFolders& folders = platform::AppFolders::instance();
    const QString root = !paths().cache.isEmpty() && paths().from == &folders ? paths().cache : folders.temporary();
    if (root.isEmpty()) return std::nullopt;
    const QString folder = root + QLatin1Char('/') + account->owner();
    if (!platform::ensurePrivateFolder(folder)) return std::nullopt;
    return folder;
}

QString MediaPathResolver::accountTemporaryFolderPath(const AccountId& account) {
    return temporaryRootPath() + QLatin1Char('/') + folderName(account);
}

namespace {
// The session's account's temporary folder as a path, made or not: reading a path never makes
// a folder. None without a session.
std::optional<QString> sessionTemporaryPath() {
    const std::optional<AccountId> account = sessionAccount();
    if (!account) return std::nullopt;
    return MediaPathResolver::accountTemporaryFolderPath(*account);
}
}  // namespace

QString MediaPathResolver::documentsPath() { return accountMediaPath(requireSessionAccount()); }

QString MediaPathResolver::cachePath() { return accountTemporaryPath(requireSessionAccount()); }

bool MediaPathResolver::isTemporaryCopy(const QString& absolutePath) {
    const Paths& p = paths();
    if (p.cache.isEmpty() || !QDir::isAbsolutePath(absolutePath)) return false;
    const std::optional<QString> folder = sessionTemporaryPath();
    const QString file = QFileInfo(absolutePath).canonicalFilePath();
    return folder && !file.isEmpty() && isInside(file, *folder);
}

void MediaPathResolver::emptyAccountTemporaryFolder(const AccountId& account) {
    const QString folder = accountTemporaryFolderPath(account);
    if (!QFileInfo::exists(folder)) return;
    if (!QDir(folder).removeRecursively()) {
        Logger::warning(QStringLiteral("MediaPathResolver: could not empty the temporary folder of ") + account.owner());
    }
    paths().preparedTemporary.clear();
}

UnsafeMediaPath::UnsafeMediaPath(const QString& stored)
    : std::runtime_error(("MediaPathResolver: refused a path outside the media folders: " + stored).toStdString()) {}

bool MediaPathResolver::isRemote(const QString& stored) {
    return stored.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           stored.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString MediaPathResolver::toRelative(const QString& path) {
    if (path.startsWith(QLatin1String("http"))) return path;
    if (!QDir::isAbsolutePath(path)) return path;
    const Paths& p = paths();
    const std::optional<AccountId> account = sessionAccount();
    if (!p.cache.isEmpty() && account) {
        const QString cache = accountTemporaryFolderPath(*account);
        if (path.startsWith(cache)) return QStringLiteral("cache:") + restAfter(path, cache);
    }
    if (!p.documents.isEmpty() && account) {
        const QString documents = accountMediaPath(*account);
        if (path.startsWith(documents)) return restAfter(path, documents);
    }
    for (const QString& prefix : knownDirPrefixes()) {
        const qsizetype at = path.indexOf(prefix);
        if (at >= 0) return path.mid(at);
    }
    const qsizetype cacheAt = path.indexOf(QLatin1String("/cache/"));
    if (cacheAt >= 0) return QStringLiteral("cache:") + path.mid(cacheAt + 7);
    Logger::warning(QStringLiteral("MediaPathResolver: Could not make path relative: ") + path);
    return path;
}

QString MediaPathResolver::resolve(const QString& stored) {
    if (stored.isEmpty() || isRemote(stored)) return stored;
    if (stored.startsWith(QLatin1String("cache:"))) {
        QString rest = stored.mid(6);
        while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
        return inCache(rest, stored);
    }
    // A text that begins like a URL but is none is no path of ours either.
    if (stored.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) throw UnsafeMediaPath(stored);
    if (!QDir::isAbsolutePath(stored)) return inMediaFolder(stored, stored);
    const AccountId account = requireSessionAccount();
    const QString documents = accountMediaPath(account);
    const QString cache = accountTemporaryFolderPath(account);
    // The temporary folder may lie inside the support folder: it is tested first.
    if (startsWithFolder(stored, cache)) return inCache(restAfter(stored, cache), stored);
    if (startsWithFolder(stored, documents)) return inMediaFolder(restAfter(stored, documents), stored);
    for (const QString& prefix : knownDirPrefixes()) {
        const qsizetype at = stored.indexOf(prefix);
        if (at >= 0) return inMediaFolder(stored.mid(at), stored);
    }
    const qsizetype cacheAt = stored.indexOf(QLatin1String("/cache/"));
    if (cacheAt >= 0) return inCache(stored.mid(cacheAt + 7), stored);
    Logger::warning(QStringLiteral("MediaPathResolver: Could not resolve stale absolute path: ") + stored);
    throw UnsafeMediaPath(stored);
}

bool MediaPathResolver::isOwnMediaFile(const QString& absolutePath) {
    if (absolutePath.startsWith(QLatin1String("http")) || !QDir::isAbsolutePath(absolutePath)) return false;
    const Paths& p = paths();
    if (p.documents.isEmpty() || p.cache.isEmpty()) return false;
    // With no account signed in, no file is ours to delete.
    const std::optional<AccountId> account = sessionAccount();
    if (!account) return false;
    const QString file = QFileInfo(absolutePath).canonicalFilePath();
    if (file.isEmpty()) return false;
    if (isInside(file, accountTemporaryFolderPath(*account))) return true;
    const QString documents = accountMediaPath(*account);
    for (const QString& prefix : knownDirPrefixes()) {
        if (isInside(file, joined(documents, prefix.chopped(1)))) return true;
    }
    return false;
}

}  // namespace velm::chat
