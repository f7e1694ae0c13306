/*
 * Keeps sticker files in the account's folder and their rows in the session's database, and offers
 * live queries over packs, stickers and recent use. Both imports follow one path:
 * prepareCustomPack() writes the pack row and gives the highest order in use, then each item gets
 * a fresh id, its file is stored, and only then its row is inserted. An item that fails is logged
 * and skipped while the others go on.
 */
#include "velm_chat/services/media/sticker_service.h"

#include "core/date_time.h"
#include "core/async.h"
#include "platform/private_files.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

namespace velm::chat {

namespace {

const QString kCustom = QString::fromLatin1(StickerService::kCustomPackId);

QString newStickerId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

void writeWhole(const QString& path, const QByteArray& bytes) {
    QString error;
    // Turns the false result into an exception, so the import loop handles a failed write in the
    // same catch as a failed insert.
    if (!platform::writePrivateFile(path, bytes, &error)) throw std::runtime_error(error.toStdString());
}

}  // namespace

StickerService& StickerService::instance() {
    static StickerService service;
    return service;
}

QString StickerService::customFolder() {
    const std::optional<QString> account = MediaPathResolver::sessionAccountFolder();
    if (!account) throw NoChatSession::instance();
    return *account + QStringLiteral("/stickers/custom");
}

QCoro::Task<> StickerService::seedBundledPacks() {
    ChatDatabase& db = ChatSession::requireDb();
    // No pack ships with the program yet, so nothing is seeded.
    const QSet<QString> seeded;
    // Only rows with source 'bundled' are looked at, so the custom pack is untouched. As the set
    // is empty, each row found is deleted; a pack survives only if its id is in the set.
    for (const auto& row : db.select(QStringLiteral("SELECT id FROM sticker_packs WHERE source = 'bundled'"))) {
        const QString id = row.at(0).toText();
        if (seeded.contains(id)) continue;
        db.deleteWhere(StickerPack::schema(), Filter::raw(QStringLiteral("id = ?"), {id}));
        Logger::info(QStringLiteral("StickerService: removed stale bundled pack ") + id);
    }
    co_return;
}

qint64 StickerService::prepareCustomPack() {
    ChatDatabase& db = ChatSession::requireDb();
    StickerPacksCompanion pack = StickerPacksCompanion::insert(kCustom, QStringLiteral("Custom"), QStringLiteral("custom"));
    pack.author = Value<QString>::null();
    pack.trayIconPath = Value<QString>::null();
    pack.isAnimated = false;
    pack.sortOrder = qint64(50);
    pack.createdAt = core::DateTime::now();
    // Runs on every import, so an existing pack row is updated instead of the insert failing. The
    // values set above are written again each time, createdAt included.
    db.insertOnConflictUpdate(pack);
    if (!platform::ensurePrivateFolder(customFolder()))
        throw std::runtime_error("cannot create the custom sticker folder");
    const auto rows = db.select(QStringLiteral("SELECT MAX(sort_order) FROM stickers WHERE pack_id = ?"), {kCustom});
    // MAX over no stickers gives one row holding NULL, not an empty result; the null test is what
    // makes an empty pack answer 0, so its first sticker gets order 1.
    return rows.empty() || rows.front().at(0).isNull() ? 0 : rows.front().at(0).toInteger();
}

void StickerService::insertCustomSticker(const QString& id, const QString& path, qint64 size, qint64 sortOrder) {
    StickersCompanion row = StickersCompanion::insert(id, kCustom, path, size);
    row.emoji = Value<QString>::null();
    row.width = qint64(512);
    row.height = qint64(512);
    row.isAnimated = false;
    row.sortOrder = sortOrder;
    row.createdAt = core::DateTime::now();
    ChatSession::requireDb().insert(row);
}

QCoro::Task<int> StickerService::importStickerBytes(QList<QByteArray> images) {
    // Called for its check alone: without a session even an empty list throws instead of answering
    // 0.
    ChatSession::requireDb();
    if (images.isEmpty()) co_return 0;
    qint64 order = prepareCustomPack();
    int stored = 0;
    for (const QByteArray& bytes : images) {
        try {
            const QString id = newStickerId();
            const QString path = customFolder() + QLatin1Char('/') + id + QStringLiteral(".webp");
            writeWhole(path, bytes);
            // Raised only after the file is written, so a failed write uses up no number. With 7
            // as the highest order and the second of three images failing to write, the stored
            // ones get 8 and 9.
            ++order;
            insertCustomSticker(id, path, bytes.size(), order);
            ++stored;
        } catch (...) {
            Logger::warning(QStringLiteral("importStickerBytes: skipped 1 sticker: ") + core::currentExceptionText());
        }
    }
    Logger::info(QStringLiteral("StickerService: imported %1/%2 stickers").arg(stored).arg(images.size()));
    co_return stored;
}

QCoro::Task<int> StickerService::importStickerFiles(QStringList paths) {
    ChatSession::requireDb();
    if (paths.isEmpty()) co_return 0;
    qint64 order = prepareCustomPack();
    int stored = 0;
    for (const QString& source : paths) {
        // Skipped without a log line of its own, though the closing message still counts it in the
        // total.
        if (!QFileInfo(source).isFile()) continue;
        try {
            const QString id = newStickerId();
            const QString path = customFolder() + QLatin1Char('/') + id + QStringLiteral(".webp");
            QFile in(source);
            // QFile::copy refuses to overwrite an existing file; the fresh id in the name keeps
            // the target new.
            if (!in.copy(path)) throw std::runtime_error(in.errorString().toStdString());
            // QFile::copy carries the source's permissions over to the copy, so they are tightened
            // afterwards.
            platform::tightenIfExists(path);
            ++order;
            // The size comes from the stored copy, not from the source, which may change after the
            // copy.
            insertCustomSticker(id, path, QFileInfo(path).size(), order);
            ++stored;
        } catch (...) {
            Logger::warning(QStringLiteral("importStickerFiles: skipped 1 sticker: ") + core::currentExceptionText());
        }
    }
    Logger::info(QStringLiteral("StickerService: imported %1/%2 stickers (files)").arg(stored).arg(paths.size()));
    co_return stored;
}

std::optional<Sticker> StickerService::getStickerById(const QString& stickerId) {
    return ChatSession::requireDb().selectSingleOrNull<Sticker>(QStringLiteral("SELECT * FROM stickers WHERE id = ?"),
                                                                {stickerId});
}

QCoro::Task<> StickerService::deleteCustomSticker(QString stickerId) {
    const std::optional<Sticker> sticker = getStickerById(stickerId);
    if (!sticker) co_return;
    // The test is on the pack id, not on the file's place, and it precedes any deletion, so a
    // refused sticker keeps both its file and its rows.
    if (sticker->packId != kCustom) {
        Logger::warning(QStringLiteral("StickerService: refusing to delete non-custom sticker ") + stickerId);
        co_return;
    }
    QFile file(sticker->filePath);
    // A file already gone is no error, and one that cannot be removed is only logged. The rows are
    // deleted either way, so the sticker leaves the library.
    if (file.exists() && !file.remove())
        Logger::warning(QStringLiteral("StickerService: failed to delete file ") + sticker->filePath +
                        QStringLiteral(": ") + file.errorString());
    ChatDatabase& db = ChatSession::requireDb();
    db.deleteWhere(Sticker::schema(), Filter::raw(QStringLiteral("id = ?"), {stickerId}));
    db.deleteWhere(RecentSticker::schema(), Filter::raw(QStringLiteral("sticker_id = ?"), {stickerId}));
}

QCoro::Task<> StickerService::trackStickerUsed(QString stickerId) {
    ChatDatabase& db = ChatSession::requireDb();
    const core::DateTime now = core::DateTime::now();
    const auto where = Filter::raw(QStringLiteral("sticker_id = ?"), {stickerId});
    // The first use inserts a row with count 1; a later one raises the count, say from 4 to 5, and
    // moves lastUsedAt to now. Nothing is awaited between reading and writing, so two calls on one
    // thread cannot both start from 4.
    if (db.hasRow(QStringLiteral("SELECT 1 FROM recent_stickers WHERE sticker_id = ?"), {stickerId})) {
        const auto rows = db.select(QStringLiteral("SELECT use_count FROM recent_stickers WHERE sticker_id = ?"), {stickerId});
        RecentStickersCompanion change;
        change.useCount = rows.front().at(0).toInteger() + 1;
        change.lastUsedAt = now;
        db.update(change, where);
        co_return;
    }
    RecentStickersCompanion use = RecentStickersCompanion::insert(stickerId);
    use.useCount = qint64(1);
    use.lastUsedAt = now;
    db.insert(use);
}

std::shared_ptr<LiveQuery<std::vector<StickerPack>>> StickerService::watchPacks() {
    return ChatSession::requireDb().watch<std::vector<StickerPack>>({QStringLiteral("sticker_packs")}, [](ChatDatabase& d) {
        return d.selectRows<StickerPack>(QStringLiteral("SELECT * FROM sticker_packs ORDER BY sort_order ASC"));
    });
}

std::shared_ptr<LiveQuery<std::vector<Sticker>>> StickerService::watchStickersForPack(const QString& packId) {
    // packId is captured by value because the query can run again after this call has returned.
    return ChatSession::requireDb().watch<std::vector<Sticker>>({QStringLiteral("stickers")}, [packId](ChatDatabase& d) {
        // Imports number upwards, so descending order puts the newest first: a batch stored as 8,
        // 9, 10 is listed 10, 9, 8.
        return d.selectRows<Sticker>(QStringLiteral("SELECT * FROM stickers WHERE pack_id = ? ORDER BY sort_order DESC"),
                                     {packId});
    });
}

std::shared_ptr<LiveQuery<std::vector<Sticker>>> StickerService::watchRecentStickers() {
    // Both tables are named because the join reads both: a new use and a deleted sticker each
    // alter the result. The inner join leaves out a recents row whose sticker no longer exists.
    return ChatSession::requireDb().watch<std::vector<Sticker>>(
        {QStringLiteral("stickers"), QStringLiteral("recent_stickers")}, [](ChatDatabase& d) {
            return d.selectRows<Sticker>(QStringLiteral("SELECT s.* FROM recent_stickers r INNER JOIN stickers s "
                                                        "ON s.id = r.sticker_id ORDER BY r.last_used_at DESC LIMIT ?"),
                                         {kRecentLimit}, kRecentLimit);
        });
}

}  // namespace velm::chat
