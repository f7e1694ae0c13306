#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// What a media bubble sends again: the row's facts that the send needs.
struct MediaSendRequest {
    bool isVideo = false;
    QString messageId;
    QString content;  // the caption, with the view-once marker when the row is view-once
    QString conversationId;
    QString path;  // the local media file
    std::optional<QString> thumbnailPath;
    std::optional<QString> videoDimensions;
    std::optional<qint64> durationMs;
};

// The transfer and send services a media bubble's taps reach. The shared instance stands in
// for the upload and download managers and the media sends: each member that no service
// answers yet logs once that it is not available and does nothing.
class MediaTransferHooks {
public:
    virtual ~MediaTransferHooks() = default;

    virtual QCoro::Task<> cancelUpload(QString messageId);
    // Forgets a remembered user cancellation of the message's upload.
    virtual void clearCancelledFlag(QString messageId);
    // Re-inserts a row whose file is already uploaded; false when a full send is needed.
    virtual QCoro::Task<bool> retryInsertOnly(QString messageId);
    // Puts the row back to upload status "pending" with progress 0 before a full send.
    virtual void resetUploadStatus(QString messageId);
    // The image or video send under the row's own id; false when it did not start.
    virtual QCoro::Task<bool> sendMedia(MediaSendRequest request);
    virtual QCoro::Task<> retryDownload(QString messageId);
    virtual QCoro::Task<> cancelDownload(QString messageId);

    // The instance in force; the default unless another is installed (not owned).
    static MediaTransferHooks& instance();
    static void install(MediaTransferHooks* hooks);

protected:
    // Logs "MEDIA_TRANSFER: <member>: not available in this program" once per member.
    static void notAvailable(const QString& member);
};

}  // namespace velm::app
