#pragma once

#include "velm_rodavuz/screens/chat/gallery_media_preview.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::platform {
class VideoTranscoder;
struct VideoTranscodeSettings;
}  // namespace velm::platform

namespace velm::app {

class ChatScreenState;
class SendPreviewHost;

// Content shared into the program that the conversation screen was opened with: taken to
// its send preview (a batch, one image, one video, one document) or to the contact card's
// confirmation, within the size limits of shared images and videos, with a quality choice
// and a compression before a larger video's preview. The previews send through the
// screen's media sends; leaving one sends nothing.
class ChatScreenSharedMedia {
public:
    static constexpr double kImageLimitMB = 30;
    static constexpr double kVideoLimitMB = 200;
    // A larger video is offered a compression.
    static constexpr double kCompressionOfferMB = 1;
    static constexpr qint64 kStartDelayMs = 100;

    explicit ChatScreenSharedMedia(ChatScreenState& screen);
    ~ChatScreenSharedMedia();

    // At the screen's start: the hand-off runs once, 100 ms after the first frame, when the
    // screen has shared content.
    void schedule();
    bool hasSharedContent() const;
    // The first kind of shared content wins: batch, image, video, document, contact.
    void handleSharedMedia();
    // The pages pushed over the screen.
    SendPreviewHost& previews() { return *previews_; }

    // The transcoding of a quality choice: "high", "medium", anything else is low.
    static platform::VideoTranscodeSettings settingsForQuality(const QString& choice);
    // {"path", "compressedSizeMB", "qualityLevel", "compressedResolution"}, or none when the
    // transcoder made no file or failed.
    static QCoro::Task<std::optional<QVariantMap>> compressSharedVideo(
        std::shared_ptr<platform::VideoTranscoder> transcoder, QString videoPath, QString quality);

    // "Send contact?" with the card; sent on "Send" only.
    static QCoro::Task<> confirmSharedContact(QPointer<ChatScreenState> self, QString name, QStringList phones);

private:
    void navigateToSharedMediaBatchPreview(std::vector<GalleryMediaItem> items);
    static QCoro::Task<> navigateToSharedImagePreview(QPointer<ChatScreenState> self, QString imagePath);
    static QCoro::Task<> navigateToSharedVideoPreview(QPointer<ChatScreenState> self, QString videoPath);
    void navigateToSharedDocumentPreview(const QString& path, const QString& fileName, const QString& mimeType,
                                         qint64 fileSize);
    // "low", "medium", "high", or none when dismissed.
    static QCoro::Task<std::optional<QString>> showVideoQualityDialog(QPointer<ChatScreenState> self);
    void openVideoPreview(const QString& path, std::optional<double> originalMB, std::optional<double> compressedMB,
                          std::optional<QString> thumbnailSource);

    ChatScreenState& s_;
    std::unique_ptr<SendPreviewHost> previews_;
};

}  // namespace velm::app
