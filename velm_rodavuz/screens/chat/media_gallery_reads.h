#pragma once

#include "velm_chat/database/media_window_query.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
}

namespace velm::app::media_gallery_reads {

// The gallery's reads of a conversation's pictures and videos, each on a worker's own
// read-only connection to the file of the session it is given (NoChatSession when that
// session is gone): the tapped row and `each` rows on either side (none when it is no
// picture or video of the conversation), and `count` rows past an end held.
QCoro::Task<std::optional<chat::MediaWindow>> around(std::shared_ptr<chat::ChatSession> session, QString chatId,
                                                     QString messageId, int each);
QCoro::Task<chat::MediaWindow> beyond(std::shared_ptr<chat::ChatSession> session, QString chatId,
                                      chat::InstantPlace edge, int count, bool newer);

// The types the gallery shows.
const QStringList& galleryTypes();

}  // namespace velm::app::media_gallery_reads
