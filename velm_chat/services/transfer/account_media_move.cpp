#include "velm_chat/services/transfer/account_media_move.h"

#include "core/async.h"
#include "core/worker.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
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
        if (!QDir().mkpath(QFileInfo(to).absolutePath())) throw std::runtime_error("cannot make " + to.toStdString());
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 && !QFile::copy(from, to)) {
            throw std::runtime_error("cannot bring over " + rest.toStdString());
        }
        ++brought;
    }
    return brought;
}

// Every account whose database lies in the support folder is moved, and no legacy database
// names the shared files.
bool everyAccountMoved(const QString& support) {
    const QDir folder(support);
    if (folder.exists(QStringLiteral("velm_chat.db"))) return false;
    static const QRegularExpression name(QStringLiteral("^velm_chat_(.+)\\.db$"));
    for (const QString& file : folder.entryList({QStringLiteral("velm_chat_*.db")}, QDir::Files)) {
        const auto match = name.match(file);
        if (!match.hasMatch() || !isCanonicalUuid(match.captured(1))) continue;  // the shared fallback file
        if (!AccountMediaMove::isMoved(AccountId(match.captured(1)))) return false;
    }
    return true;
}

void removeSharedFolders(const QString& support) {
    for (const QString& prefix : MediaPathResolver::mediaFolders()) {
        const QString shared = support + QLatin1Char('/') + prefix.chopped(1);
        if (QFileInfo::exists(shared) && !QDir(shared).removeRecursively()) {
            Logger::warning(QStringLiteral("MEDIA_MOVE: could not remove the shared folder ") + prefix);
        }
    }
}

}  // namespace

bool AccountMediaMove::isMoved(const AccountId& account) {
    try {
        return platform::Preferences::instance().getBool(movedKey(account)).value_or(false);
    } catch (...) {
        return false;
    }
}

QCoro::Task<int> AccountMediaMove::run(std::shared_ptr<ChatSession> session) {
    if (!session) co_return 0;
    const AccountId account = session->account();
    if (isMoved(account)) co_return 0;
    try {
        co_await MediaPathResolver::ensureInitialized();
        const QString support = MediaPathResolver::supportPath();
        const QString target = MediaPathResolver::accountMediaPath(account);
        const QStringList rests = namedRests(session->db(), support);
        auto bringing = core::runOnWorker([rests, support, target] { return bringOver(rests, support, target); });
        const int brought = co_await std::move(bringing);
        platform::Preferences::instance().setBool(movedKey(account), true);
        Logger::info(QStringLiteral("MEDIA_MOVE: ") + QString::number(brought) +
                     QStringLiteral(" file(s) moved to the account's folder, owner=") + account.owner());
        if (everyAccountMoved(support)) {
            auto removing = core::runOnWorker([support] {
                removeSharedFolders(support);
                return true;
            });
            co_await std::move(removing);
        }
        co_return brought;
    } catch (...) {
        Logger::error(QStringLiteral("MEDIA_MOVE: failed for owner=") + account.owner() + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    co_return 0;
}

}  // namespace velm::chat
