#include "velm_chat/services/transfer/account_media_move.h"

#include "core/async.h"
#include "core/worker.h"
#include "platform/preferences.h"
#include "platform/private_files.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/voice_draft.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <unistd.h>

namespace velm::chat {

namespace {

QString movedKey(const AccountId& account) { return QStringLiteral("media_per_account_v1_") + account.owner(); }
QString cachesMovedKey(const AccountId& account) {
    return QStringLiteral("caches_per_account_v1_") + account.owner();
}
QString avatarRecordsMovedKey(const AccountId& account) {
    return QStringLiteral("avatar_records_per_account_v1_") + account.owner();
}
QString voiceMovedKey(const AccountId& account) {
    return QStringLiteral("voice_recordings_per_account_v1_") + account.owner();
}

bool flagSet(const QString& key) {
    try {
        return platform::Preferences::instance().getBool(key).value_or(false);
    } catch (...) {
        return false;
    }
}

// The caches of pictures fetched by address (avatars, link previews, stickers and GIFs of
// outside services) and the link previews' record: every file goes to every account, as
// each of them may have shown it. The custom stickers go by the account's rows.
const QStringList& sharedCacheFolders() {
    static const QStringList folders = {QStringLiteral("avatar_cache"), QStringLiteral("link_preview_og_images"),
                                        QStringLiteral("sticker_pictures"), QStringLiteral("gif_pictures")};
    return folders;
}
const QString kLinkPreviewRecord = QStringLiteral("link_preview_og_v1.json");
// The avatar cache's records of the address each picture came from and when, once kept for
// the device; each account's now carry its id, as every preference of one account does.
const QStringList& avatarRecordKeys() {
    static const QStringList keys = {QStringLiteral("cached_avatar_urls"), QStringLiteral("cached_avatar_metadata")};
    return keys;
}
const QString kCustomStickers = QStringLiteral("stickers/custom");

// The rest below the shared root that a stored path names, or none (a URL, a temporary
// copy, a path outside the media folders or with a ".." step).
std::optional<QString> sharedRest(const QString& stored, const QString& support) {
    if (stored.isEmpty() || MediaPathResolver::isRemote(stored) || stored.startsWith(QLatin1String("cache:"))) {
        return std::nullopt;
    }
    QString rest;
    if (!QDir::isAbsolutePath(stored)) {
        rest = stored;
    } else if (stored.startsWith(support + QLatin1Char('/'))) {
        rest = stored.mid(support.size() + 1);
    } else {
        for (const QString& prefix : MediaPathResolver::mediaFolders()) {
            const qsizetype at = stored.indexOf(prefix);
            if (at >= 0) {
                rest = stored.mid(at);
                break;
            }
        }
    }
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    if (rest.contains(QChar(u'\0'))) return std::nullopt;
    for (const QString& step : rest.split(separators)) {
        if (step.isEmpty() || step == u".." || step == u".") return std::nullopt;
    }
    for (const QString& prefix : MediaPathResolver::mediaFolders()) {
        if (rest.startsWith(prefix) && rest.size() > prefix.size()) return rest;
    }
    return std::nullopt;
}

// What the account's rows name below the shared root.
QStringList namedRests(ChatDatabase& db, const QString& support) {
    QSet<QString> rests;
    const auto rows = db.select(QStringLiteral(
        "SELECT id, media_path, video_thumbnail_path, reply_media_path FROM messages WHERE media_path IS NOT NULL "
        "OR video_thumbnail_path IS NOT NULL OR reply_media_path IS NOT NULL"));
    for (const auto& row : rows) {
        for (int column = 1; column <= 3; ++column) {
            if (!row.at(column).isText()) continue;
            if (const auto rest = sharedRest(row.at(column).toText(), support)) rests.insert(*rest);
        }
        const QString id = row.at(0).toText();
        rests.insert(QStringLiteral("temp_uploads/") + id + QStringLiteral(".enc"));
        rests.insert(QStringLiteral("temp_uploads/") + id + QStringLiteral(".rewrap.enc"));
    }
    return QStringList(rests.begin(), rests.end());
}

// Links or copies each named shared file that exists to the same place below target.
int bringOver(const QStringList& rests, const QString& support, const QString& target) {
    int brought = 0;
    for (const QString& rest : rests) {
        const QString from = support + QLatin1Char('/') + rest;
        const QString to = target + QLatin1Char('/') + rest;
        if (!QFileInfo(from).isFile() || QFileInfo::exists(to)) continue;
        if (!platform::ensurePrivateFolder(QFileInfo(to).absolutePath()))
            throw std::runtime_error("cannot make " + to.toStdString());
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 && !QFile::copy(from, to)) {
            throw std::runtime_error("cannot bring over " + rest.toStdString());
        }
        // A link or a copy keeps the shared file's mode.
        platform::tightenIfExists(to);
        ++brought;
    }
    return brought;
}

// What the account's caches hold below the shared root, and its custom stickers.
QStringList cacheRests(ChatDatabase& db, const QString& support) {
    QStringList rests;
    for (const QString& folder : sharedCacheFolders()) {
        for (const QString& file : QDir(support + QLatin1Char('/') + folder).entryList(QDir::Files | QDir::Hidden))
            rests << folder + QLatin1Char('/') + file;
    }
    rests << kLinkPreviewRecord;
    const QString stickers = support + QLatin1Char('/') + kCustomStickers + QLatin1Char('/');
    for (const auto& row : db.select(QStringLiteral("SELECT file_path FROM stickers WHERE substr(file_path, 1, ?) = ?"),
                                     {qint64(stickers.size()), stickers})) {
        const QString name = row.at(0).toText().mid(stickers.size());
        if (!name.isEmpty() && !name.contains(QLatin1Char('/')) && name != u"..") {
            rests << kCustomStickers + QLatin1Char('/') + name;
        }
    }
    return rests;
}

// The account's sticker rows name their files below its own folder from now on.
void repointStickerRows(ChatDatabase& db, const QString& support, const QString& target) {
    const QString from = support + QLatin1Char('/') + kCustomStickers + QLatin1Char('/');
    const QString to = target + QLatin1Char('/') + kCustomStickers + QLatin1Char('/');
    db.execute(QStringLiteral("UPDATE stickers SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?"),
               {to, qint64(from.size() + 1), qint64(from.size()), from});
}

// Every account whose database lies in the support folder is moved, and no legacy database
// names the shared files.
bool everyAccountMoved(const QString& support, QString (*keyOf)(const AccountId&)) {
    const QDir folder(support);
    if (folder.exists(QStringLiteral("velm_chat.db"))) return false;
    static const QRegularExpression name(QStringLiteral("^velm_chat_(.+)\\.db$"));
    for (const QString& file : folder.entryList({QStringLiteral("velm_chat_*.db")}, QDir::Files)) {
        const auto match = name.match(file);
        if (!match.hasMatch() || !isCanonicalUuid(match.captured(1))) continue;  // the shared fallback file
        if (!flagSet(keyOf(AccountId(match.captured(1))))) return false;
    }
    return true;
}

void removeSharedCaches(const QString& support) {
    for (const QString& folder : sharedCacheFolders() + QStringList{kCustomStickers}) {
        const QString shared = support + QLatin1Char('/') + folder;
        if (QFileInfo::exists(shared) && !QDir(shared).removeRecursively()) {
            Logger::warning(QStringLiteral("MEDIA_MOVE: could not remove the shared cache ") + folder);
        }
    }
    QDir(support).rmdir(QStringLiteral("stickers"));
    QFile::remove(support + QLatin1Char('/') + kLinkPreviewRecord);
}

QStringList noFiles(ChatDatabase&, const QString&) { return {}; }

// The records go to every account with the pictures they describe; one the account has of
// its own is kept.
void copyAvatarRecords(ChatDatabase& db, const QString&, const QString&) {
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const QString& key : avatarRecordKeys()) {
        const std::optional<QString> deviceWide = prefs.getString(key);
        if (!deviceWide) continue;
        const QString own = key + QLatin1Char('_') + db.account().owner();
        if (!prefs.getString(own)) prefs.setString(own, *deviceWide);
    }
}

void removeDeviceWideAvatarRecords(const QString&) {
    for (const QString& key : avatarRecordKeys()) platform::Preferences::instance().remove(key);
}

// Recordings were made in the shared folder after the media had moved, and voice drafts
// (which no row names) point there: that folder is left to the recordings' own move.
const QString kVoiceFolder = QStringLiteral("voice_messages/");

void removeSharedFolders(const QString& support) {
    for (const QString& prefix : MediaPathResolver::mediaFolders()) {
        if (prefix == kVoiceFolder) continue;
        const QString shared = support + QLatin1Char('/') + prefix.chopped(1);
        if (QFileInfo::exists(shared) && !QDir(shared).removeRecursively()) {
            Logger::warning(QStringLiteral("MEDIA_MOVE: could not remove the shared folder ") + prefix);
        }
    }
}

// The stored voice drafts whose key starts with the prefix, by key.
std::vector<std::pair<QString, VoiceDraft>> voiceDraftsUnder(const QString& prefix) {
    std::vector<std::pair<QString, VoiceDraft>> drafts;
    platform::Preferences& prefs = platform::Preferences::instance();
    for (const QString& key : prefs.keysWithPrefix(prefix)) {
        std::optional<QString> text;
        try {
            text = prefs.getString(key);
        } catch (...) {
            continue;
        }
        if (!text) continue;
        if (std::optional<VoiceDraft> draft = VoiceDraft::decode(*text)) drafts.emplace_back(key, *draft);
    }
    return drafts;
}
QString accountDraftPrefix(const AccountId& account) {
    return QString(VoiceDraft::kKeyPrefix) + account.owner() + QLatin1Char('_');
}

// The shared recordings the account's voice drafts and its rows name.
QStringList voiceRests(ChatDatabase& db, const QString& support) {
    QSet<QString> rests;
    for (const auto& [key, draft] : voiceDraftsUnder(accountDraftPrefix(db.account()))) {
        const std::optional<QString> rest = sharedRest(draft.audioPath, support);
        if (rest && rest->startsWith(kVoiceFolder)) rests.insert(*rest);
    }
    for (const QString& rest : namedRests(db, support)) {
        if (rest.startsWith(kVoiceFolder)) rests.insert(rest);
    }
    return QStringList(rests.begin(), rests.end());
}

// The account's drafts name their recordings in its own folder from now on.
void repointVoiceDrafts(ChatDatabase& db, const QString& support, const QString& target) {
    for (auto [key, draft] : voiceDraftsUnder(accountDraftPrefix(db.account()))) {
        const std::optional<QString> rest = sharedRest(draft.audioPath, support);
        if (!rest || !rest->startsWith(kVoiceFolder) || !QDir::isAbsolutePath(draft.audioPath)) continue;
        const QString own = target + QLatin1Char('/') + *rest;
        if (!QFileInfo(own).isFile()) continue;
        draft.audioPath = own;
        platform::Preferences::instance().setString(key, draft.encode());
    }
}

// Once every account took its recordings: the shared ones go, but for any a voice draft
// still names (that of an account whose database is gone keeps its file).
void removeSharedRecordings(const QString& support) {
    QSet<QString> named;
    for (const auto& [key, draft] : voiceDraftsUnder(QString(VoiceDraft::kKeyPrefix)))
        named.insert(QFileInfo(draft.audioPath).absoluteFilePath());
    const QString shared = support + QLatin1Char('/') + kVoiceFolder.chopped(1);
    QDir folder(shared);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
        const QString file = folder.absoluteFilePath(name);
        if (!named.contains(file) && !QFile::remove(file))
            Logger::warning(QStringLiteral("MEDIA_MOVE: could not remove a shared recording"));
    }
    QDir(support).rmdir(kVoiceFolder.chopped(1));
}

// One part of the move: what it brings over, what follows once it is brought, the flag it
// sets and how the shared originals go.
struct MovePart {
    QString (*key)(const AccountId&);
    QStringList (*rests)(ChatDatabase& db, const QString& support);
    void (*afterBringing)(ChatDatabase& db, const QString& support, const QString& target);
    void (*removeShared)(const QString& support);
    QString what;
};

void nothingAfter(ChatDatabase&, const QString&, const QString&) {}

QCoro::Task<int> movePart(std::shared_ptr<ChatSession> session, MovePart part) {
    const AccountId account = session->account();
    if (flagSet(part.key(account))) co_return 0;
    try {
        co_await MediaPathResolver::ensureInitialized();
        const QString support = MediaPathResolver::supportPath();
        const QString target = MediaPathResolver::accountMediaPath(account);
        const QStringList rests = part.rests(session->db(), support);
        auto bringing = core::runOnWorker([rests, support, target] { return bringOver(rests, support, target); });
        const int brought = co_await std::move(bringing);
        part.afterBringing(session->db(), support, target);
        platform::Preferences::instance().setBool(part.key(account), true);
        Logger::info(QStringLiteral("MEDIA_MOVE: ") + QString::number(brought) + QLatin1Char(' ') + part.what +
                     QStringLiteral(" moved to the account's folder, owner=") + account.owner());
        if (everyAccountMoved(support, part.key)) {
            const auto removeShared = part.removeShared;
            auto removing = core::runOnWorker([support, removeShared] {
                removeShared(support);
                return true;
            });
            co_await std::move(removing);
        }
        co_return brought;
    } catch (...) {
        Logger::error(QStringLiteral("MEDIA_MOVE: ") + part.what + QStringLiteral(" not moved for owner=") + account.owner() +
                      QStringLiteral(": ") + core::currentExceptionText());
    }
    co_return 0;
}

}  // namespace

bool AccountMediaMove::isMoved(const AccountId& account) { return flagSet(movedKey(account)); }

bool AccountMediaMove::areCachesMoved(const AccountId& account) { return flagSet(cachesMovedKey(account)); }

QCoro::Task<int> AccountMediaMove::run(std::shared_ptr<ChatSession> session) {
    if (!session) co_return 0;
    const MovePart cachesPart{cachesMovedKey, cacheRests, repointStickerRows, removeSharedCaches,
                              QStringLiteral("cached file(s)")};
    const MovePart mediaPart{movedKey, namedRests, nothingAfter, removeSharedFolders, QStringLiteral("file(s)")};
    const MovePart recordsPart{avatarRecordsMovedKey, noFiles, copyAvatarRecords, removeDeviceWideAvatarRecords,
                               QStringLiteral("avatar record(s)")};
    auto caches = movePart(session, cachesPart);
    const int cached = co_await std::move(caches);
    auto records = movePart(session, recordsPart);
    co_await std::move(records);
    auto media = movePart(session, mediaPart);
    const int moved = co_await std::move(media);
    const MovePart voicePart{voiceMovedKey, voiceRests, repointVoiceDrafts, removeSharedRecordings,
                             QStringLiteral("voice recording(s)")};
    auto voice = movePart(session, voicePart);
    const int recordings = co_await std::move(voice);
    co_return cached + moved + recordings;
}

}  // namespace velm::chat
