#pragma once

#include "velm_chat/database/live_query.h"
#include "velm_chat/database/tables/recent_stickers_table.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The user's sticker library in the current session's database: the packs that ship with
// the program, the one pack "custom" that takes every sticker the user imports or saves,
// and the recently sent stickers. Every call throws NoChatSession without a session.
class StickerService {
public:
    static constexpr auto kCustomPackId = "custom";
    static constexpr int kRecentLimit = 24;

    static StickerService& instance();

    // Seeds the packs that ship with the program and removes bundled packs that no longer
    // ship.
    QCoro::Task<> seedBundledPacks();
    // Each image stored as a new sticker of the custom pack; answers how many were stored.
    QCoro::Task<int> importStickerBytes(QList<QByteArray> images);
    // Each existing file copied in as a new sticker of the custom pack; missing ones are skipped.
    QCoro::Task<int> importStickerFiles(QStringList paths);
    // Removes a sticker of the custom pack, its file and its recents row; stickers of other
    // packs are refused.
    QCoro::Task<> deleteCustomSticker(QString stickerId);
    std::optional<Sticker> getStickerById(const QString& stickerId);
    // One more use of the sticker, now.
    QCoro::Task<> trackStickerUsed(QString stickerId);

    // Packs by sort order; a pack's stickers newest first; the 24 last used, latest first.
    std::shared_ptr<LiveQuery<std::vector<StickerPack>>> watchPacks();
    std::shared_ptr<LiveQuery<std::vector<Sticker>>> watchStickersForPack(const QString& packId);
    std::shared_ptr<LiveQuery<std::vector<Sticker>>> watchRecentStickers();

    // "stickers/custom" in the signed-in account's folder; NoChatSession without one.
    static QString customFolder();

private:
    // The custom pack written afresh, its folder made, and the highest sort order it holds.
    qint64 prepareCustomPack();
    // A row for a stored file of the custom pack.
    void insertCustomSticker(const QString& id, const QString& path, qint64 size, qint64 sortOrder);
};

}  // namespace velm::chat
