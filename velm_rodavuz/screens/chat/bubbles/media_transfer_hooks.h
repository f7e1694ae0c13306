#pragma once

#include <QList>
#include <QString>

#include <functional>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

// What a media bubble sends again: the row's facts that the send needs.
struct MediaSendRequest {
    enum class Kind { image, video, voice, document };
    bool isVideo = false;
    Kind kind = Kind::image;  // isVideo stands for Kind::video
    QList<double> waveform;   // voice
    QString fileName;         // document: the sent file name
    QString mimeType;         // document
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

// A bubble's transfer tap: logs, awaits the hook and logs the outcome; a failure is logged,
// then told to onFailure when given (the bubble's snack bar).
namespace media_transfer_actions {
using HookAction = QCoro::Task<> (MediaTransferHooks::*)(QString);
QCoro::Task<> logged(HookAction action, QString messageId, QString start, QString done, QString failed,
                     std::function<void()> onFailure = {});
// The same, started and logged as `who` ("VOICE BUBBLE", ...): a download started for the
// first time or again, a download or an upload cancelled.
void startDownload(const QString& who, const QString& messageId, bool again, std::function<void()> onFailure = {});
void cancelDownload(const QString& who, const QString& messageId);
void cancelUpload(const QString& who, const QString& messageId);
}  // namespace media_transfer_actions

}  // namespace velm::app
