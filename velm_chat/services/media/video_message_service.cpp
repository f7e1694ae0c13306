/*
 * Finds the local file of a video message, reads its dimensions and makes its thumbnail, and
 * prepares the account's folders for video and image messages. initialize() has to run before
 * thumbnails are asked for, because it sets folder_, without which none is made. Dimensions and
 * thumbnails both rely on getLocalVideoMessagePath(), which answers only with a file that exists
 * on this device; their own failures are logged and come back as nullopt.
 */
#include "velm_chat/services/media/video_message_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/thread_context.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "platform/video_frames.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/media/video_thumbnail_helper.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QHashFunctions>

namespace velm::chat {

namespace {

// The named folder of the support folder, made when missing; logs as its service.
QCoro::Task<std::optional<QString>> ensureSentMediaFolder(QString name, QString service, QString what) {
    std::optional<QString> folder;
    // The folder of the account signed in when the service started, not of one that came since.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    try {
        // Thrown inside the try on purpose of flow: a missing session ends in the same logged
        // failure as any other, and no exception reaches the callers of initialize().
        if (!session) throw NoChatSession::instance();
        co_await MediaPathResolver::ensureInitialized();
        folder = MediaPathResolver::accountMediaPath(session->account()) + QLatin1Char('/') + name;
        if (!QDir(*folder).exists()) {
            if (!platform::ensurePrivateFolder(*folder))
                throw std::runtime_error(("cannot create " + *folder).toStdString());
            Logger::info(service + QStringLiteral(": Created ") + what + QStringLiteral(" message directory"));
        }
        Logger::info(service + QStringLiteral(": Initialized successfully with robust architecture"));
    } catch (...) {
        Logger::info(service + QStringLiteral(": Initialization failed: ") + core::currentExceptionText());
    }
    co_return folder;
}

}  // namespace

QJsonObject VideoDimensions::toJson() const {
    return QJsonObject{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
}

QString VideoDimensions::toString() const {
    return QStringLiteral("VideoDimensions(") + QString::number(width) + QLatin1Char('x') + QString::number(height) +
           QStringLiteral(", ratio: ") + QString::number(aspectRatio, 'f', 2) + QLatin1Char(')');
}

// The aspect ratio is left out of the hash; values with equal width and height hash alike whatever
// their ratio.
size_t qHash(const VideoDimensions& value, size_t seed) { return qHashMulti(seed, value.width, value.height); }

VideoMessageService& VideoMessageService::instance() { return core::ThreadContext::local<VideoMessageService>(); }

QCoro::Task<> VideoMessageService::initialize() {
    folder_ = co_await ensureSentMediaFolder(QStringLiteral("video_messages"), QStringLiteral("VIDEO SERVICE"),
                                             QStringLiteral("video"));
}

QCoro::Task<std::optional<QString>> VideoMessageService::getLocalVideoMessagePath(QString mediaPath, QString messageId) {
    // A loop and not a single test: after the sleep another waiter may have entered the id first.
    // Nothing is awaited between the last test and the insert, so on one thread only one caller
    // gets through.
    while (resolving_.contains(messageId)) {
        Logger::info(QStringLiteral("ROBUST VIDEO: Message ") + messageId + QStringLiteral(" already being resolved, waiting..."));
        co_await core::sleep(kLookupPollMs);
    }
    resolving_.insert(messageId);
    std::optional<QString> found;
    if (mediaPath.isEmpty()) {
        Logger::info(QStringLiteral("ROBUST VIDEO: No media URL for message ") + messageId);
    } else if (mediaPath.startsWith(QStringLiteral("http"))) {
        Logger::error(QStringLiteral("ROBUST VIDEO: Message ") + messageId +
                      QStringLiteral(" has HTTP URL - should have been downloaded by BackgroundDownloadManager!"));
        Logger::error(QStringLiteral("ROBUST VIDEO: URL: ") + mediaPath);
        Logger::error(QStringLiteral("ROBUST VIDEO: The video is not on this device yet"));
    } else {
        const bool exists = QFileInfo(mediaPath).isFile();
        if (exists) found = mediaPath;
        Logger::info(QStringLiteral("ROBUST VIDEO: Local file ") + messageId + QStringLiteral(" -> ") + mediaPath +
                     QStringLiteral(" (exists: ") + (exists ? QStringLiteral("true") : QStringLiteral("false")) +
                     QStringLiteral(")"));
    }
    // Each branch above must reach this line. An early return would leave the id in the set, and
    // later lookups for the same message would poll without end.
    resolving_.remove(messageId);
    co_return found;
}

QCoro::Task<std::optional<VideoDimensions>> VideoMessageService::getVideoDimensions(QString messageId, QString videoPath) {
    try {
        const auto local = co_await getLocalVideoMessagePath(videoPath, messageId);
        if (!local) co_return std::nullopt;
        const QString path = *local;
        // The path is copied into the closure because it runs on a worker, which keeps the reading
        // of the file off the calling thread.
        auto probe = [path] { return platform::video_frames::dimensions(path); };
        auto reading = core::runOnWorker(std::move(probe));
        const std::optional<QSize> size = co_await std::move(reading);
        // Also keeps a zero height out of the division below. A file that exists but gives no
        // usable size is answered with 1920x1080, ratio about 1.78, whereas a missing file gives
        // nullopt.
        if (!size || size->width() <= 0 || size->height() <= 0) {
            const VideoDimensions fallback{1920, 1080, 16.0 / 9.0};
            Logger::info(QStringLiteral("DIMENSIONS_DEBUG: Using FALLBACK dimensions ") + fallback.toString());
            co_return fallback;
        }
        // Converted before dividing, as whole numbers would drop the fraction: 1280 by 720 would
        // give 1 instead of about 1.78.
        co_return VideoDimensions{size->width(), size->height(), double(size->width()) / double(size->height())};
    } catch (...) {
        Logger::info(QStringLiteral("DIMENSIONS_DEBUG: failed for ") + messageId + QStringLiteral(": ") +
                     core::currentExceptionText());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> VideoMessageService::getVideoThumbnailPath(QString messageId,
                                                                              std::optional<QString> thumbnailSource,
                                                                              QString videoPath) {
    try {
        std::optional<QString> decodeFrom;
        // An existing thumbnail source wins and skips the lookup, so it needs no wait on
        // resolving_. A missing, empty or vanished one falls back to the message's own video.
        if (thumbnailSource && !thumbnailSource->isEmpty() && QFileInfo(*thumbnailSource).isFile()) {
            Logger::info(QStringLiteral("ROBUST VIDEO: Using thumbnailSourcePath for decode: ") + *thumbnailSource);
            decodeFrom = thumbnailSource;
        } else {
            decodeFrom = co_await getLocalVideoMessagePath(videoPath, messageId);
        }
        if (!decodeFrom) {
            Logger::info(QStringLiteral("ROBUST VIDEO: No video file for thumbnail generation: ") + messageId);
            co_return std::nullopt;
        }
        // Tested before use, since folder_ is dereferenced in the call below.
        if (!folder_) {
            Logger::info(QStringLiteral("VIDTHUMB_DEBUG: ABORT - _videoMessageDir is null"));
            co_return std::nullopt;
        }
        // Built from the message id alone, so a repeated request names the same file: message 42
        // gives thumbnail_42.jpg.
        const QString name = QStringLiteral("thumbnail_") + messageId + QStringLiteral(".jpg");
        auto rendering = VideoThumbnailHelper::generateThumbnail(kThumbnailSize, *folder_, name, kThumbnailQuality, *decodeFrom);
        // Awaited inside the try, so a failure while rendering is caught here too and becomes
        // nullopt.
        const auto made = co_await std::move(rendering);
        co_return made;
    } catch (...) {
        Logger::info(QStringLiteral("VIDTHUMB_DEBUG: failed for ") + messageId + QStringLiteral(": ") +
                     core::currentExceptionText());
    }
    co_return std::nullopt;
}

namespace ImageMessageService {
QCoro::Task<> initialize() {
    // Only the making of the folder matters here; the returned path is dropped, as this namespace
    // keeps no state.
    co_await ensureSentMediaFolder(QStringLiteral("image_messages"), QStringLiteral("IMAGE SERVICE"), QStringLiteral("image"));
}
}  // namespace ImageMessageService

}  // namespace velm::chat
