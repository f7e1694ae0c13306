#pragma once

#include "core/ordered_json.h"

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::core {
class DateTime;
}

namespace velm::chat {

class AccountId;
class AccountSessionTag;
struct Message;
struct TaskProgressUpdate;
struct TaskStatusUpdate;

// What the upload manager asks of the floors above it (the local store, the encryption
// service) in this thread context; filled in by installUploadManagerHooks. A hook left
// empty makes its step fail.
struct UploadManagerHooks {
    std::function<void(const QString& messageId, const QString& status, std::optional<double> progress,
                       std::optional<QString> taskId, std::optional<QString> error)>
        updateUploadStatus;
    std::function<void(const QString& messageId, double progress)> updateUploadProgress;
    // The status ordering decides whether it moves.
    std::function<void(const QString& messageId, const QString& status)> updateMessageStatus;
    std::function<void(const QString& messageId, const core::DateTime& serverTime)> updateServerTimestamp;
    std::function<void(const QString& messageId)> clearReplyLink;
    std::function<bool(const QString& conversationId)> isConversationProvablyGroup;
    std::function<std::vector<Message>()> pendingUploads;
    // The reply preview of the row sealed again for an insert-only retry: the keys to add.
    std::function<QCoro::Task<core::OrderedJsonObject>(Message row, QString userId)> replyEncryption;
};

// The uploads of outgoing media: the encrypted file goes to the storage bucket "media_files"
// as a transfer task, and only once its bytes are there is the message's server row
// inserted. Owns the upload columns of the local row, cancellations and the encrypted
// temporary files. One instance per thread context.
class BackgroundUploadManager {
public:
    static constexpr const char* kBucket = "media_files";
    static constexpr int kInsertAttempts = 4;
    static constexpr qint64 kProbeTimeoutMs = 8000;
    static constexpr qint64 kSweepAgeMs = 5 * 60 * 1000;

    BackgroundUploadManager() = default;
    virtual ~BackgroundUploadManager() = default;

    // Readies the instance once; a second call only warns.
    QCoro::Task<> initialize();
    bool isInitialized() const { return initialized_.load(); }

    static void setHooks(UploadManagerHooks hooks);
    static const UploadManagerHooks& hooks();

    // The backend URL + "/storage/v1/object/media_files/" + path; throws StateError without
    // a configuration.
    static QString buildSupabaseUploadUrl(const QString& objectPath);
    // "encrypted_<kind>_messages/<user>/<id>.enc" for the five media types (an audio file
    // lies with the voice notes), else empty.
    static QString storagePath(const QString& type, const QString& userId, const QString& messageId);

    // The task id (the message id), or none when the upload did not start.
    virtual QCoro::Task<std::optional<QString>> startMediaUpload(core::OrderedJsonObject metaData, QString encryptedPath,
                                                                 QString type, QString messageId, QString uploadUrl);
    QCoro::Task<> cancelUpload(QString messageId);
    void clearCancelledFlag(const QString& messageId);
    bool isCancelled(const QString& messageId) const { return cancelledIds_.contains(messageId); }

    // The transfer callbacks' entry points.
    QCoro::Task<> onUploadProgress(TaskProgressUpdate update);
    QCoro::Task<> onUploadStatusChanged(TaskStatusUpdate update);

    // Completes a message whose bytes are in storage with the insert alone; true only when
    // the server row now exists.
    QCoro::Task<bool> retryInsertOnly(QString messageId);
    static QCoro::Task<> deleteTempEncryptedFile(QString messageId);

    // Reconciles the rows of unfinished uploads with the live transfer tasks, then sweeps
    // encrypted temporary files that no pending upload needs. First the owner's uploads that
    // finished while another account (or nobody) was signed in are handed over.
    virtual QCoro::Task<> restoreInProgressUploads(AccountId account);

    // Keeps the final update of an upload whose account is not the signed-in one, for that
    // account's next sign-in (process-wide; the last update of a task wins).
    static void holdForOwner(const AccountId& owner, TaskStatusUpdate update);
    // How many updates wait for the account.
    static int heldFor(const AccountId& owner);
    // Runs the completion of each update held for the account (restoreInProgressUploads
    // does this first).
    QCoro::Task<> handOverHeldUploads(AccountId owner);

    // This thread context's instance; the default unless another is installed (not owned).
    static BackgroundUploadManager& instance();
    static void install(BackgroundUploadManager* manager);

private:
    class InsertFailure;
    // The account or chat session the upload started under is gone (a sign-out or a
    // switch): nothing more is written or sent for it here; its owner's next sign-in takes
    // it up.
    class OwnerChanged : public std::runtime_error {
    public:
        OwnerChanged() : std::runtime_error("the upload's account is no longer signed in") {}
    };
    QCoro::Task<> onUploadComplete(TaskStatusUpdate update);
    QCoro::Task<> onUploadFailed(TaskStatusUpdate update);
    // The chat session an upload step starts under; ensureOwner throws OwnerChanged once it
    // is no longer the installed one.
    static AccountSessionTag ownerNow();
    static void ensureOwner(const AccountSessionTag& owner);
    QCoro::Task<> insertWithRetries(Message row, QString publicUrl, QJsonObject metaData, AccountSessionTag owner);
    QCoro::Task<> insertMessageToSupabase(Message row, QString publicUrl, QJsonObject metaData, AccountSessionTag owner);
    QCoro::Task<bool> retryInsertOnlyAs(QString messageId, AccountSessionTag owner);
    QCoro::Task<std::optional<QJsonObject>> probeInsertedMessage(QString messageId);
    void handleServerResponse(const QString& messageId, const QJsonObject& row);
    QCoro::Task<QJsonObject> addReplyEncryptionData(Message row, QString userId);
    QCoro::Task<> sweepOrphanedTempEncryptedFiles();

    std::atomic<bool> initialized_{false};
    QSet<QString> cancelledIds_;
};

}  // namespace velm::chat
