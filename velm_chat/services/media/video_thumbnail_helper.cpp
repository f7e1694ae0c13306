#include "velm_chat/services/media/video_thumbnail_helper.h"

#include "velm_chat/utils/message_id_form.h"

#include "core/async.h"
#include "core/completer.h"
#include "core/thread_context.h"
#include "core/worker.h"
#include "platform/private_files.h"
#include "platform/video_frames.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

#include <QDir>
#include <QFileInfo>

#include <deque>
#include <memory>
#include <mutex>

namespace velm::chat {

namespace {

struct Turns {
    int running = 0;
    std::deque<std::shared_ptr<core::Completer<void>>> waiters;
};
Turns& turns() { return core::ThreadContext::local<Turns>(); }

std::mutex nativeMutex;
VideoThumbnailHelper::Native& scriptedNative() {
    static VideoThumbnailHelper::Native native;
    return native;
}

VideoThumbnailHelper::Native currentNative() {
    std::lock_guard lock(nativeMutex);
    if (scriptedNative()) return scriptedNative();
    return [](QString source, QString destination, int width, int height, int quality) {
        return platform::video_frames::writeThumbnail(source, destination, width, height, quality);
    };
}

// A file name built from a message id: one plain name, never a path.
bool isPlainFileName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.contains(QChar(u'\0'));
}

}  // namespace

void VideoThumbnailHelper::setNativeForTests(Native native) {
    std::lock_guard lock(nativeMutex);
    scriptedNative() = std::move(native);
}

QCoro::Task<> VideoThumbnailHelper::acquire() {
    Turns& t = turns();
    if (t.running == 0) {
        t.running = 1;
        co_return;
    }
    auto turn = std::make_shared<core::Completer<void>>();
    t.waiters.push_back(turn);
    co_await turn->wait();
}

void VideoThumbnailHelper::release() {
    Turns& t = turns();
    if (!t.waiters.empty()) {
        auto next = t.waiters.front();
        t.waiters.pop_front();
        next->complete();  // the turn passes on; running stays 1
        return;
    }
    t.running = std::max(0, t.running - 1);
}

QCoro::Task<std::optional<QString>> VideoThumbnailHelper::generateThumbnail(int size, QString folder, QString name,
                                                                            int quality, QString videoPath) {
    try {
        if (!QFileInfo(videoPath).isFile()) {
            Logger::warning(QStringLiteral("THUMBNAIL: source video missing: ") + videoPath);
            co_return std::nullopt;
        }
        if (!isPlainFileName(name)) throw std::invalid_argument("the thumbnail's name is not a plain file name");
        if (!platform::ensurePrivateFolder(folder)) throw std::runtime_error(("cannot create " + folder).toStdString());
        const QString destination = QDir(folder).filePath(name);
        co_await acquire();
        bool wrote = false;
        try {
            Native native = currentNative();
            auto decoding = core::runOnWorker([native, videoPath, destination, size, quality] {
                return native(videoPath, destination, size, size, quality);
            });
            auto bounded = core::withTimeout(std::move(decoding), kDecodeTimeoutMs);
            wrote = co_await std::move(bounded);
        } catch (const core::TimeoutError&) {
            release();
            Logger::warning(QStringLiteral("THUMBNAIL: native decode exceeded ") + QString::number(kDecodeTimeoutMs / 1000) +
                            QStringLiteral("s for ") + videoPath +
                            QStringLiteral(" — abandoning so the caller can finish"));
            co_return std::nullopt;
        } catch (...) {
            release();
            throw;
        }
        release();
        if (wrote && QFileInfo(destination).isFile() && platform::tightenIfExists(destination)) co_return destination;
        Logger::warning(QStringLiteral("THUMBNAIL: no thumbnail produced for ") + videoPath);
        co_return std::nullopt;
    } catch (...) {
        Logger::warning(QStringLiteral("THUMBNAIL: generation failed for ") + videoPath + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return std::nullopt;
    }
}

namespace MediaUploadService {

QCoro::Task<std::optional<QString>> generateThumbnailForReceivedVideo(QString videoPath, QString messageId) {
    Logger::info(QStringLiteral("THUMBNAIL: Generating for received video: ") + messageId);
    try {
        if (!isUuidMessageId(messageId) || !isPlainFileName(QStringLiteral("thumb_") + messageId + QStringLiteral(".jpg"))) {
            throw std::invalid_argument("the message id cannot name a file");
        }
        const QString folder = MediaPathResolver::documentsPath() + QStringLiteral("/video_thumbnails");
        const QString name = QStringLiteral("thumb_") + messageId + QStringLiteral(".jpg");
        const QString path = QDir(folder).filePath(name);
        if (QFileInfo(path).isFile()) {
            Logger::info(QStringLiteral("THUMBNAIL: Already exists at ") + path);
            co_return path;
        }
        auto generating = VideoThumbnailHelper::generateThumbnail(320, folder, name, 85, videoPath);
        const std::optional<QString> made = co_await std::move(generating);
        if (!made) {
            Logger::info(QStringLiteral("THUMBNAIL: Generation failed for ") + messageId);
            co_return std::nullopt;
        }
        Logger::info(QStringLiteral("THUMBNAIL: Generated and saved at ") + *made);
        co_return made;
    } catch (...) {
        Logger::info(QStringLiteral("THUMBNAIL: Generation failed for ") + messageId + QStringLiteral(": ") +
                     core::currentExceptionText());
        co_return std::nullopt;
    }
}

}  // namespace MediaUploadService

}  // namespace velm::chat
