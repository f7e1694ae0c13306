/*
 * Widens a set of table names with the tables that the ON DELETE CASCADE chains in the rules can
 * reach from it.
 */
#include "velm_chat/database/table_cascades.h"

#include "velm_chat/database/tables/recent_stickers_table.h"
#include "velm_chat/database/tables/sticker_packs_table.h"
#include "velm_chat/database/tables/stickers_table.h"

#include <utility>
#include <vector>

namespace velm::chat {

QSet<QString> withDeleteCascades(QSet<QString> tables) {
    // parent -> child, one entry per foreign key with ON DELETE CASCADE.
    static const std::vector<std::pair<QString, QString>> rules{
        {StickerPack::schema().name, Sticker::schema().name},
        {Sticker::schema().name, RecentSticker::schema().name},
    };
    bool grew = true;
    // Repeats until a pass adds nothing, so chains are followed whatever the order of the rules; a
    // child already in the set is not added again, which ends the loop.
    while (grew) {
        grew = false;
        for (const auto& [parent, child] : rules) {
            if (tables.contains(parent) && !tables.contains(child)) {
                tables.insert(child);
                grew = true;
            }
        }
    }
    return tables;
}

}  // namespace velm::chat
