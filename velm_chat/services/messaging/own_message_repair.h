#pragma once

#include "core/ordered_json.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/services/session/signed_in_user.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::core {
class AsyncMutex;
}  // namespace velm::core

namespace velm::chat {

class ChatSession;
class EncryptionService;
struct Message;

// Repairs of one group rotate its key at most once per interval: a recipient who reports
// message after message gets them rewrapped with the epoch the last rotation made.
class RepairRotations {
public:
    static constexpr qint64 kIntervalMs = 300000;
    // Whether a repair in the conversation rotates now; true records the rotation's time.
    bool take(const QString& conversationId);
    void forget() { lastAtMs_.clear(); }

private:
    QHash<QString, qint64> lastAtMs_;  // monotonic
};

// The sending half of the undecryptable-message loop: an own message a recipient reported
// undecryptable is encrypted again from the plaintext this device holds (a group after one
// more key rotation) and written over the same server row, back in "sent". No new message
// is made; the recipient's device applies the changed row. Main thread only.
class OwnMessageRepair {
public:
    static constexpr int kMaxAutoAttempts = 3;
    // Larger media is left to the user's own resend: a recipient that keeps reporting it
    // would otherwise have it encrypted and uploaded again three times a cycle.
    static constexpr qint64 kMaxAutoRepairMediaBytes = 25165824;  // 24 MiB
    static constexpr int kAttemptsKept = 500;
    static constexpr qint64 kSweepIntervalMs = 300000;
    static constexpr qint64 kFirstSweepWindowSeconds = 604800;
    static constexpr int kSweepPage = 50;
    static inline const QString kRotationReason = QStringLiteral("recipient_decryption_failed");

    // The text and its reply preview encrypted anew for the conversation's members.
    struct SealedText {
        EncryptedData content;
        std::optional<EncryptedData> replyPreview;
        std::optional<qint64> epoch;  // the group epoch used; none for a direct conversation
    };

    struct Deps {
        SignedInUserSource signedIn;
        // Encrypts the text and the (cut) preview for the conversation; a group rotates its
        // key first. None: through encryption, isGroup, recipientOf and activeMembers.
        std::function<QCoro::Task<SealedText>(QString conversationId, QString userId, QString plaintext,
                                              std::optional<QString> preview)>
            seal;
        std::function<std::shared_ptr<EncryptionService>()> encryption;
        std::function<QCoro::Task<bool>(QString conversationId)> isGroup;
        std::function<QCoro::Task<std::optional<QString>>(QString conversationId, QString userId)> recipientOf;
        std::function<QCoro::Task<QStringList>(QString conversationId)> activeMembers;
        // Overwrites the columns of the user's own server row; answers how many rows it
        // changed, throws when the call fails. None: the backend's.
        std::function<QCoro::Task<int>(QString messageId, QString userId, QJsonObject columns, QString label)> updateRow;
        // The user's own rows in "decryption_failed" ("id, conversation_id"), newest first,
        // none older than since when given; throws when the query fails. None: the backend's.
        std::function<QCoro::Task<QJsonArray>(QString userId, std::optional<QString> since)> fetchOwnFailures;
        // Marks an own message undecryptable here (the peer's keys dropped first).
        std::function<QCoro::Task<>(QString messageId, QString conversationId, QString userId)> markUndecryptable;
        // This device's id, none when unknown; whether the account has other linked devices.
        std::function<QCoro::Task<std::optional<QString>>(QString userId)> thisDeviceId;
        std::function<QCoro::Task<bool>(QString userId)> linkedElsewhere;
        // Encrypts the local media file into the work file (the send's preparation step, which
        // also stores the new IV and tag on the local row); none when there is nobody to
        // encrypt for.
        std::function<QCoro::Task<std::optional<core::OrderedJsonObject>>(
            QString conversationId, QString userId, std::optional<QString> peerId, QString sourcePath, QString messageId,
            std::optional<QString> replyPreview, QString workFile, std::optional<QString> caption)>
            prepareMedia;
        // Puts the work file in place of the stored object at the path; throws when the
        // upload fails. None: the backend's storage (the old object removed first).
        std::function<QCoro::Task<>(QString storagePath, QString workFile)> replaceObject;
        // The folder of the work files. None: "temp_uploads" in the application-support folder.
        std::function<QString()> workFolder;
    };

    explicit OwnMessageRepair(Deps deps);
    ~OwnMessageRepair();
    OwnMessageRepair(const OwnMessageRepair&) = delete;
    OwnMessageRepair& operator=(const OwnMessageRepair&) = delete;

    // Starts one automatic attempt without waiting; never throws.
    void autoResendAfterDecryptFailure(QString messageId);
    QCoro::Task<> autoResend(QString messageId);
    // Re-encrypts an own text or GIF in place; true when the server row and the local row
    // both carry the new ciphertext. Throws the chat library's state error only.
    QCoro::Task<bool> reencryptTextMessageInPlaceAfterDecryptFailure(QString messageId);
    // Re-encrypts an own media message from its local file: a new object at the same storage
    // path and new metadata on the server row; true when both rows carry it.
    QCoro::Task<bool> reencryptMediaMessageInPlaceAfterDecryptFailure(QString messageId);
    // The own-failure sweep; at most once per 300 s. Never throws.
    QCoro::Task<> reconcileOwnDecryptionFailuresFromServer(QString userId);
    // A message reached "delivered" or "read": a later failure gets fresh attempts.
    void forgetAttempts(const QString& messageId);
    // The service's dispose: a sweep under way marks and stores nothing after its next wait.
    void reset();

    int attemptsOf(const QString& messageId) const { return attempts_.value(messageId, 0); }
    static QString sweepBootstrappedKey(const QString& userId);

private:
    QCoro::Task<> attempt(QString messageId, int n);
    QCoro::Task<bool> mayRepairLocally(Message message, QString userId);
    // A group's key turns once more before its rewrap when the user is one of its members
    // (and, given a session, while that session is still the installed one).
    QCoro::Task<> rotateBeforeRewrap(std::shared_ptr<EncryptionService> encryption, QString conversationId,
                                     QString userId, QString logPrefix, std::shared_ptr<ChatSession> session);
    // Writes the rewrapped columns over the server row, only while `session` is still the
    // current one. True only when a row of this sender changed and `session` is still the
    // current one, so the local row may follow.
    QCoro::Task<bool> storeRewrapOnServer(QString messageId, QString userId, QJsonObject columns, QString label,
                                          QString logPrefix, QString failureLine,
                                          std::shared_ptr<ChatSession> session);
    QCoro::Task<bool> rewrapMedia(std::shared_ptr<ChatSession> session, Message stored, QString userId,
                                  QString sourcePath, QString storagePath, QString workFile);
    QCoro::Task<SealedText> sealThroughEncryption(QString conversationId, QString userId, QString plaintext,
                                                  std::optional<QString> preview);
    void recordAttempt(const QString& messageId, int count);

    Deps deps_;
    // Automatic attempts per message; at most 500 ids, the oldest (attemptOrder_) dropped first.
    QHash<QString, int> attempts_;
    QStringList attemptOrder_;
    QSet<QString> inFlight_;
    // Attempts that found the recipient without a key; given back when the attempt ends.
    QSet<QString> awaitingKey_;
    std::optional<qint64> lastSweepAtMs_;  // monotonic
    RepairRotations rotations_;
    // Repairs of one group rotate and seal one after another: a second one seals with the key
    // the first one's rotation made, never with the epoch that rotation replaces.
    std::map<QString, std::shared_ptr<core::AsyncMutex>> groupSeals_;
    // Moves on at each reset: a sweep that waited across one ends there.
    quint64 sweepTurn_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
