#pragma once

#include <QSet>
#include <QString>

namespace velm::chat {

// The tables whose rows a delete on the given tables may also remove through ON DELETE
// CASCADE, so that their live queries hear of it: a deleted sticker pack takes its
// stickers, a deleted sticker its recent entry. The result holds the given tables too.
QSet<QString> withDeleteCascades(QSet<QString> tables);

}  // namespace velm::chat
