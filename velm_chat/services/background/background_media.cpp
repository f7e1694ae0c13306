/*
 * Runs a list of media downloads through a small pool of coroutines that draw from one common
 * list. Each worker claims the next index, awaits the download for that item and repeats until the
 * list is used up. An exception thrown by the download callback is written to the row as a failed
 * status, while one that escapes the item is logged by the worker, which then moves on.
 */
#include "velm_chat/services/background/background_media.h"
#include "core/json_number.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/download_status.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/utils/logger.h"

#include <QJsonValue>

#include <memory>
#include <vector>

namespace velm::chat::background_media {

namespace {

// Held through a shared_ptr by each worker, so the list and the cursor live as long as the last
// coroutine using them.
struct Shared {
    QList<QJsonObject> items;
    qsizetype next = 0;
};

QCoro::Task<> worker(std::shared_ptr<Shared> shared, Download download) {
    while (true) {
        // The index is claimed before the first suspension, so workers interleaving on one thread
        // cannot take the same item. The cursor has no lock, so the workers must not run on
        // different threads.
        const qsizetype index = shared->next++;
        if (index >= shared->items.size()) co_return;
        try {
            co_await downloadMedia(shared->items[index], download);
        } catch (...) {
            Logger::error(QStringLiteral("BACKGROUND: media item failed hard: ") + core::currentExceptionText());
        }
    }
}

}  // namespace

QCoro::Task<> downloadMedia(QJsonObject item, Download download) {
    const QString id = item.value(QStringLiteral("id")).toString();
    const QString type = item.value(QStringLiteral("type")).toString();
    const QJsonValue epoch = item.value(QStringLiteral("encryption_epoch"));
    // This throw lies outside the try below, so it ends in the worker's log and leaves the row's
    // download status untouched.
    if (!item.value(QStringLiteral("encryption_metadata")).isObject()) {
        throw std::runtime_error("encryption_metadata is not an object");
    }
    BackgroundDownloadManager::instance().recordEncryptionEpochHint(
        id, core::jsonInteger(epoch));
    Logger::info(QStringLiteral("BACKGROUND: Starting parallel download for ") + type + QStringLiteral(": ") + id);
    // Taken before the await, because the current session may be another one by the time the
    // download ends.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    QString failure;
    try {
        auto downloading = download(item);
        const bool ok = co_await std::move(downloading);
        // A false result is only logged here; the failed status below is written for exceptions
        // alone.
        if (ok) Logger::info(QStringLiteral("BACKGROUND: Download + decryption complete: ") + id);
        else Logger::error(QStringLiteral("BACKGROUND: Download/decryption failed: ") + id);
        co_return;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    Logger::error(QStringLiteral("BACKGROUND: Error in download pipeline: ") + failure);
    // The failure is the row's of the account that started the download, never the next one's.
    if (!session || !session->isCurrent()) co_return;
    DatabaseService::of(session).updateMessageDownloadStatus(id, DownloadStatus::failed,
                                                             DownloadStatusUpdate{{}, {}, failure});
}

QCoro::Task<> runBoundedDownloads(QList<QJsonObject> items, Download download) {
    auto shared = std::make_shared<Shared>();
    shared->items = std::move(items);
    // With 5 items, 3 workers start on indexes 0, 1 and 2, and whichever finishes first takes 3.
    // An empty list starts none.
    const qsizetype workers = qMin<qsizetype>(kMaxInFlight, shared->items.size());
    std::vector<QCoro::Task<>> running;
    // A QCoro task starts running when it is called, so the workers are already in progress
    // together before the loop below awaits the first.
    for (qsizetype i = 0; i < workers; ++i) running.push_back(worker(shared, download));
    for (auto& task : running) co_await std::move(task);
}

}  // namespace velm::chat::background_media
