#include "velm_chat/services/media/sticker_service.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

namespace velm::chat {

StickerService& StickerService::instance() {
    static StickerService service;
    return service;
}

QCoro::Task<> StickerService::seedBundledPacks() {
    ChatDatabase& db = ChatSession::requireDb();
    // No pack ships with the program yet, so nothing is seeded.
    const QSet<QString> seeded;
    for (const auto& row : db.select(QStringLiteral("SELECT id FROM sticker_packs WHERE source = 'bundled'"))) {
        const QString id = row.at(0).toText();
        if (seeded.contains(id)) continue;
        db.execute(QStringLiteral("DELETE FROM sticker_packs WHERE id = ?"), {id});
        Logger::info(QStringLiteral("StickerService: removed stale bundled pack ") + id);
    }
    co_return;
}

}  // namespace velm::chat
