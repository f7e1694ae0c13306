#include "velm_rodavuz/screens/chat/chat_screen_shared_media.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/video_transcoder.h"
#include "velm_chat/services/transfer/media_size_limits.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/send_previews.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/utils/video_compression_utils.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace velm::app {

using namespace chat_screen;

namespace {

constexpr qint64 kFailureSnackMs = 4000;

QString twoDecimals(double v) { return QString::number(v, 'f', 2); }
QString oneDecimal(double v) { return QString::number(v, 'f', 1); }
QString limitText(double v) { return QString::number(v, 'g', 6); }

// The file's length in MB (of 1048576 bytes); throws when it cannot be read.
double sizeInMB(const QString& path) {
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return double(file.size()) / 1048576.0;
}

// The shared batch: entries without a path are left out.
std::vector<GalleryMediaItem> batchOf(const QVariantList& files) {
    std::vector<GalleryMediaItem> items;
    for (const QVariant& entry : files) {
        const QVariantMap map = entry.toMap();
        const QString path = map.value(QStringLiteral("path")).toString();
        if (path.isEmpty()) continue;
        items.push_back(GalleryMediaItem{path, map.value(QStringLiteral("isImage")).toBool()});
    }
    return items;
}

// True when the video the preview would send is over what one send carries (nothing made
// it smaller): the user is told, and no preview opens.
QCoro::Task<bool> refuseOverSendLimit(QPointer<DialogService> dialogs, QString path) {
    const chat::media_size_limits::Limit limit = *chat::media_size_limits::limitFor(QStringLiteral("video"));
    const qint64 bytes = QFileInfo(path).size();
    if (bytes <= limit.bytes) co_return false;
    Logger::warning(QStringLiteral("📤 SHARE: Video of ") + twoDecimals(double(bytes) / 1048576.0) +
                    QStringLiteral(" MB is over the ") + QString::number(limit.megabytes) +
                    QStringLiteral(" MB one send carries"));
    if (dialogs) {
        DialogRequest tooLarge{QStringLiteral("Video Too Large"),
                               QStringLiteral("The shared video (") + oneDecimal(double(bytes) / 1048576.0) +
                                   QStringLiteral(" MB) exceeds the maximum size of ") +
                                   QString::number(limit.megabytes) + QStringLiteral(" MB."),
                               {QStringLiteral("OK")}};
        auto telling = dialogs->ask(std::move(tooLarge));
        co_await std::move(telling);
    }
    co_return true;
}

QCoro::Task<std::vector<GalleryMediaItem>> nothingToAdd() { co_return std::vector<GalleryMediaItem>{}; }

}  // namespace

ChatScreenSharedMedia::ChatScreenSharedMedia(ChatScreenState& screen)
    : s_(screen), previews_(std::make_unique<SendPreviewHost>()) {}

ChatScreenSharedMedia::~ChatScreenSharedMedia() = default;

bool ChatScreenSharedMedia::hasSharedContent() const {
    const ChatScreenConfig& c = s_.config_;
    return !batchOf(c.sharedFiles).empty() || c.sharedImagePath || c.sharedVideoPath || c.sharedDocument ||
           c.sharedContact;
}

void ChatScreenSharedMedia::schedule() {
    if (!hasSharedContent()) return;
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    s_.host_.frames.afterNextFrame([self, guard]() {
        if (!alive(self, guard)) return;
        self->screen_.keep(core::clock().singleShot(kStartDelayMs, [self, guard]() {
            if (alive(self, guard)) self->shared_.handleSharedMedia();
        }));
    });
}

void ChatScreenSharedMedia::handleSharedMedia() {
    if (!s_.screen_.alive()) return;
    const ChatScreenConfig& c = s_.config_;
    QPointer<ChatScreenState> self(&s_);
    if (std::vector<GalleryMediaItem> batch = batchOf(c.sharedFiles); !batch.empty()) {
        Logger::info(QStringLiteral("📤 SHARE: Navigating to GalleryMediaPreviewScreen (") +
                     QString::number(batch.size()) + QStringLiteral(" items)"));
        navigateToSharedMediaBatchPreview(std::move(batch));
        return;
    }
    if (c.sharedImagePath) {
        Logger::info(QStringLiteral("📤 SHARE: Navigating to ImagePreviewScreen"));
        core::start(navigateToSharedImagePreview(self, *c.sharedImagePath), QStringLiteral("shared image"));
        return;
    }
    if (c.sharedVideoPath) {
        Logger::info(QStringLiteral("📤 SHARE: Navigating to VideoPreviewScreen"));
        core::start(navigateToSharedVideoPreview(self, *c.sharedVideoPath), QStringLiteral("shared video"));
        return;
    }
    if (c.sharedDocument) {
        const QVariantMap& doc = *c.sharedDocument;
        for (const char* key : {"path", "fileName", "mimeType", "fileSize"}) {
            if (!doc.contains(QLatin1String(key))) {
                Logger::error(QStringLiteral("❌ SHARE: the shared document has no \"") + QLatin1String(key) +
                              QStringLiteral("\""));
                return;
            }
        }
        bool sizeOk = false;
        const qint64 size = doc.value(QStringLiteral("fileSize")).toLongLong(&sizeOk);
        if (!sizeOk) {
            Logger::error(QStringLiteral("❌ SHARE: the shared document's \"fileSize\" is no number"));
            return;
        }
        Logger::info(QStringLiteral("📤 SHARE: Navigating to DocumentPreviewScreen"));
        navigateToSharedDocumentPreview(doc.value(QStringLiteral("path")).toString(),
                                        doc.value(QStringLiteral("fileName")).toString(),
                                        doc.value(QStringLiteral("mimeType")).toString(), size);
        return;
    }
    if (c.sharedContact) {
        const QVariantMap& card = *c.sharedContact;
        const QString name = card.contains(QStringLiteral("name")) ? card.value(QStringLiteral("name")).toString()
                                                                   : QStringLiteral("Contact");
        QStringList phones;
        for (const QVariant& phone : card.value(QStringLiteral("phones")).toList())
            if (phone.typeId() == QMetaType::QString) phones << phone.toString();
        if (phones.isEmpty()) {
            Logger::warning(QStringLiteral("📤 SHARE: Contact has no phone numbers — skip send"));
            return;
        }
        core::start(confirmSharedContact(self, name, phones), QStringLiteral("shared contact"));
    }
}

void ChatScreenSharedMedia::navigateToSharedMediaBatchPreview(std::vector<GalleryMediaItem> items) {
    // Nothing can be added to a shared batch.
    s_.sending_.openGalleryPreview(std::move(items), nothingToAdd);
}

QCoro::Task<> ChatScreenSharedMedia::navigateToSharedImagePreview(QPointer<ChatScreenState> self, QString imagePath) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    try {
        const double size = sizeInMB(imagePath);
        Logger::info(QStringLiteral("📤 SHARED IMAGE: Size = ") + twoDecimals(size) + QStringLiteral(" MB"));
        if (size > kImageLimitMB) {
            Logger::warning(QStringLiteral("❌ SHARED IMAGE TOO LARGE: ") + twoDecimals(size) +
                            QStringLiteral(" MB exceeds ") + limitText(kImageLimitMB) + QStringLiteral(" MB limit"));
            if (DialogService* dialogs = self->host_.dialogs) {
                DialogRequest tooLarge{QStringLiteral("Image Too Large"),
                                       QStringLiteral("The shared image (") + oneDecimal(size) +
                                           QStringLiteral(" MB) exceeds the maximum size of ") +
                                           limitText(kImageLimitMB) +
                                           QStringLiteral(" MB.\n\nPlease select a smaller image."),
                                       {QStringLiteral("OK")}};
                auto telling = dialogs->ask(std::move(tooLarge));
                co_await std::move(telling);
            }
            co_return;
        }
        QPointer<ChatScreenState> target = self;
        // The preview may send a smaller copy: the name stays the shared file's.
        const QString sharedName = QFileInfo(imagePath).fileName();
        auto onSend = [target, sharedName](QString path, std::optional<QString> caption, bool viewOnce) {
            if (target) target->sending_.sendImage(path, caption, viewOnce, sharedName);
        };
        self->shared_.previews_->open(std::make_unique<ImagePreviewScreen>(imagePath, onSend, self->host_.frames,
                                                                           self->host_.snackBars));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error handling shared image: ") + core::currentExceptionText());
        if (alive(self, guard))
            self->host_.snackBars.show(QStringLiteral("Failed to process shared image. Please try again."),
                                       kFailureSnackMs, SnackTone::Error);
    }
}

QCoro::Task<> ChatScreenSharedMedia::navigateToSharedVideoPreview(QPointer<ChatScreenState> self, QString videoPath) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    // An unreadable file ends the hand-off here; what it threw is reported by the task.
    const double size = sizeInMB(videoPath);
    Logger::info(QStringLiteral("📤 SHARE: Video size = ") + twoDecimals(size) + QStringLiteral(" MB"));
    if (size > kVideoLimitMB) {
        if (DialogService* dialogs = self->host_.dialogs) {
            DialogRequest tooLarge{QStringLiteral("Video Too Large"),
                                   QStringLiteral("The shared video (") + oneDecimal(size) +
                                       QStringLiteral(" MB) exceeds the maximum size of ") + limitText(kVideoLimitMB) +
                                       QStringLiteral(" MB."),
                                   {QStringLiteral("OK")}};
            auto telling = dialogs->ask(std::move(tooLarge));
            co_await std::move(telling);
        }
        co_return;
    }
    if (size <= kCompressionOfferMB) {
        self->shared_.openVideoPreview(videoPath, std::nullopt, std::nullopt, std::nullopt);
        co_return;
    }
    auto asking = showVideoQualityDialog(self);
    const std::optional<QString> quality = co_await std::move(asking);
    if (!alive(self, guard)) co_return;
    if (!quality) {
        Logger::info(QStringLiteral("📤 SHARE: User cancelled quality selection"));
        co_return;
    }
    QPointer<DialogService> dialogs(self->host_.dialogs);
    const int progress = dialogs ? dialogs->showProgress(DialogRequest{QString(), QStringLiteral("Compressing video..."),
                                                                       {}, false, QStringLiteral("progress"),
                                                                       QStringLiteral("This may take a moment")})
                                 : 0;
    auto compressing = compressSharedVideo(self->services_.videoTranscoder, videoPath, *quality);
    const std::optional<QVariantMap> result = co_await std::move(compressing);
    // Closed even when the screen went meanwhile: nothing else would take it away.
    if (dialogs) dialogs->closeProgress(progress);
    if (!alive(self, guard)) co_return;
    if (result && result->value(QStringLiteral("compressedSizeMB")).toDouble() < size) {
        const double compressed = result->value(QStringLiteral("compressedSizeMB")).toDouble();
        Logger::info(QStringLiteral("📤 SHARE: Compressed ") + twoDecimals(size) + QStringLiteral(" MB → ") +
                     twoDecimals(compressed) + QStringLiteral(" MB"));
        const QString compressedPath = result->value(QStringLiteral("path")).toString();
        auto checking = refuseOverSendLimit(self->host_.dialogs, compressedPath);
        const bool refused = co_await std::move(checking);
        if (refused || !alive(self, guard)) co_return;
        self->shared_.openVideoPreview(compressedPath, size, compressed, videoPath);
        co_return;
    }
    Logger::info(QStringLiteral("📤 SHARE: Using original video (compression did not reduce size)"));
    auto checking = refuseOverSendLimit(self->host_.dialogs, videoPath);
    const bool refused = co_await std::move(checking);
    if (refused || !alive(self, guard)) co_return;
    self->shared_.openVideoPreview(videoPath, std::nullopt, std::nullopt, std::nullopt);
}

void ChatScreenSharedMedia::openVideoPreview(const QString& path, std::optional<double> originalMB,
                                             std::optional<double> compressedMB,
                                             std::optional<QString> thumbnailSource) {
    QPointer<ChatScreenState> self(&s_);
    auto onSend = [self](QString sendPath, std::optional<QString> caption, bool viewOnce,
                         std::optional<QString> source) {
        if (self) self->sending_.sendVideo(sendPath, caption, viewOnce, source);
    };
    previews_->open(std::make_unique<VideoPreviewScreen>(path, onSend, originalMB, compressedMB,
                                                         std::move(thumbnailSource), s_.host_.frames));
}

void ChatScreenSharedMedia::navigateToSharedDocumentPreview(const QString& path, const QString& fileName,
                                                            const QString& mimeType, qint64 fileSize) {
    QPointer<ChatScreenState> self(&s_);
    auto onSend = [self](QString sendPath, QString name, QString mime, std::optional<QString> caption) {
        if (self) self->sending_.sendDocument(sendPath, name, mime, caption);
    };
    previews_->open(
        std::make_unique<DocumentPreviewScreen>(path, fileName, mimeType, fileSize, onSend, s_.host_.frames));
}

QCoro::Task<std::optional<QString>> ChatScreenSharedMedia::showVideoQualityDialog(QPointer<ChatScreenState> self) {
    std::optional<QString> none;
    if (!self || !self->host_.dialogs) co_return none;
    DialogRequest request{QStringLiteral("Video Quality"), QString(),
                          {QStringLiteral("Low"), QStringLiteral("Medium"), QStringLiteral("High")}, true,
                          QStringLiteral("video_quality")};
    auto asking = self->host_.dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!answer) co_return none;
    const QString choice = answer->toLower();
    co_return choice;
}

platform::VideoTranscodeSettings ChatScreenSharedMedia::settingsForQuality(const QString& choice) {
    return video_compression_utils::tierFor(choice);
}

QCoro::Task<std::optional<QVariantMap>> ChatScreenSharedMedia::compressSharedVideo(
    std::shared_ptr<platform::VideoTranscoder> transcoder, QString videoPath, QString quality) {
    std::optional<QVariantMap> none;
    if (!transcoder) co_return none;
    try {
        auto progress = [](double percent) {
            Logger::info(QStringLiteral("🎬 SHARE COMPRESSION: ") + QString::number(int(percent)) + QStringLiteral("%"));
        };
        auto compressing = transcoder->compress(videoPath, settingsForQuality(quality), progress);
        const std::optional<platform::VideoTranscodeOutput> output = co_await std::move(compressing);
        if (!output || !QFileInfo(output->path).isFile()) co_return none;
        QVariantMap result{{"path", output->path},
                           {"compressedSizeMB", double(QFileInfo(output->path).size()) / 1048576.0},
                           {"qualityLevel", quality},
                           {"compressedResolution", output->resolution}};
        co_return result;
    } catch (...) {
        Logger::error(QStringLiteral("❌ SHARE: Video compression failed: ") + core::currentExceptionText());
    }
    co_return none;
}

QCoro::Task<> ChatScreenSharedMedia::confirmSharedContact(QPointer<ChatScreenState> self, QString name,
                                                          QStringList phones) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    Logger::info(QStringLiteral("📤 SHARE: Asking to send the contact card of ") + name);
    bool confirmed = false;
    if (DialogService* dialogs = self->host_.dialogs) {
        DialogRequest request{name, phones.join(QLatin1Char('\n')),
                              {QStringLiteral("Cancel"), QStringLiteral("Send")}, true,
                              QStringLiteral("contact_send")};
        auto asking = dialogs->ask(std::move(request));
        const std::optional<QString> answer = co_await std::move(asking);
        confirmed = answer == QStringLiteral("Send");
    }
    if (!alive(self, guard)) co_return;
    if (!confirmed) {
        Logger::info(QStringLiteral("📤 SHARE: Contact send cancelled by user"));
        co_return;
    }
    self->sending_.sendContact(name, phones);
}

}  // namespace velm::app
