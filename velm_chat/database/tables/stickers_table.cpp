/*
 * Defines the stickers schema and its partial row, with an insert form for a new sticker.
 */
#include "velm_chat/database/tables/stickers_table.h"

namespace velm::chat {

VELM_DB_DEFINE_COMPANION(StickersCompanion)
VELM_DB_DEFINE_SCHEMA(Sticker, VELM_STICKERS_COLUMNS, "stickers", "StickersCompanion", QStringLiteral("id"))

StickersCompanion StickersCompanion::insert(QString id, QString packId, QString filePath, qint64 fileSize) {
    // The pack named by packId must exist when foreign keys are enforced, or the insert fails.
    StickersCompanion c;
    c.id = std::move(id);
    c.packId = std::move(packId);
    c.filePath = std::move(filePath);
    c.fileSize = fileSize;
    return c;
}

}  // namespace velm::chat
