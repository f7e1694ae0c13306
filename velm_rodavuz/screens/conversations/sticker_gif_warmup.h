#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app::sticker_gif_warmup {

// Fetches one picture into its cache; none when it was not fetched. `sticker` tells a
// sticker's picture from a GIF's: each bubble kind reads its own cache.
using Precache = std::function<QCoro::Task<std::optional<QString>>(QString address, bool sticker)>;

// The web addresses of a conversation's newest GIF and sticker pictures (at most 4 rows),
// previews first; only http and https addresses are ever named.
QStringList addressesFor(const QString& conversationId);

// Starts loading those pictures in the background, each into the cache its bubble reads
// (stickers into the sticker cache, GIF pictures into the GIF cache) unless another precache
// is given; holds its caller for one turn of the event loop at most and never fails.
QCoro::Task<> warmupStickersAndGifsForChat(QString conversationId, Precache precache = {});

}  // namespace velm::app::sticker_gif_warmup
