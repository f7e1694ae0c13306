/*
 * Runs the gallery's two media queries on a worker, each through a reader the worker opens for
 * itself. Both coroutines take the database path from the session first, then pass the worker
 * copies of that path and the query's arguments, and resume with the rows it found.
 */
#include "velm_rodavuz/screens/chat/media_gallery_reads.h"

#include "core/worker.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/worker_reader.h"

namespace velm::app::media_gallery_reads {

// Built on first use and then shared by reference; C++ makes that initialization thread-safe,
// which matters because the workers call this too.
const QStringList& galleryTypes() {
    static const QStringList types{QStringLiteral("image"), QStringLiteral("video")};
    return types;
}

QCoro::Task<std::optional<chat::MediaWindow>> around(std::shared_ptr<chat::ChatSession> session, QString chatId,
                                                     QString messageId, int each) {
    const QString path = chat::ChatSession::dbOf(session).connection().path();
    // Captures copies, so the worker touches neither the session nor this coroutine's frame.
    auto read = [path, chatId, messageId, each] {
        chat::WorkerReader reader(path);
        return chat::mediaWindowAround(reader, chatId, galleryTypes(), messageId, each);
    };
    std::optional<chat::MediaWindow> window = co_await core::runOnWorker(std::move(read));
    co_return window;
}

QCoro::Task<chat::MediaWindow> beyond(std::shared_ptr<chat::ChatSession> session, QString chatId,
                                      chat::InstantPlace edge, int count, bool newer) {
    const QString path = chat::ChatSession::dbOf(session).connection().path();
    auto read = [path, chatId, edge, count, newer] {
        chat::WorkerReader reader(path);
        return chat::mediaWindowBeyond(reader, chatId, galleryTypes(), edge, count, newer);
    };
    chat::MediaWindow window = co_await core::runOnWorker(std::move(read));
    co_return window;
}

}  // namespace velm::app::media_gallery_reads
