#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/crypto/secure_bytes.h"
#include "velm_chat/models/encrypted_data.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/services/messaging/in_flight_sends.h"

#include <QHash>
#include <QList>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::supabase {
enum class ChannelStatus;
}

namespace velm::chat {

enum class IncomingResult;
class AccountSessionTag;
class BgWritePort;
class ChatSession;
class DatabaseService;
class DeliveryAcknowledgmentService;
class EncryptionService;
class InboundHandlers;
class MediaFileCrypto;
class MessageChannel;
class MessageChannelFactory;
class MessageStatusManager;
class MessageStatusStore;
class MessageSync;
class StatusRetryQueueService;
struct Message;

// Starts leaving a channel without waiting; its failure is dropped.
void startLeavingChannel(std::shared_ptr<MessageChannel> channel);

// What the messaging service asks of the rest of the process. Every member has a default
// that reaches the real thing; tests replace what they need.
struct MessageServiceDeps {
    // The signed-in user; the chat library's, which throws its StateError before it starts.
    std::function<std::optional<QString>()> currentUserId;
    // The account the local account store remembers.
    std::function<QCoro::Task<std::optional<QString>>()> storedUserId;
    std::function<bool()> chatLibraryInitialized;
    // A new encryption service for one operation.
    std::function<std::shared_ptr<EncryptionService>()> encryption;
    // The media file operations over the same keys, for one send.
    std::function<std::shared_ptr<MediaFileCrypto>()> mediaCrypto;
    std::shared_ptr<MessageChannelFactory> channels;
    // The device has a network transport.
    std::function<bool()> hasTransport;
    // The application is in the foreground (resumed); true when unknown.
    std::function<bool()> inForeground;
    // The id of a call in progress (not ended), none without one.
    std::function<std::optional<QString>()> activeCallId;
    // Re-reads the open chat's loaded message window after a background write.
    std::function<void(const QString& chatId)> refreshOpenChat;
    // The durable status retry queue, or none.
    StatusRetryQueueService* retryQueue = nullptr;
};

// The signed-in user's messaging service: sends texts local first, holds the realtime
// channel "messages_" + user id and the private receipts inbox with their heartbeat,
// reconnect and periodic safety nets, suspends and resumes around backgrounding, and
// repairs the local database from the notes other code left. Main thread only.
class MessageService {
public:
    static constexpr qint64 kHeartbeatMs = 30000;
    static constexpr qint64 kNotJoinedGraceMs = 20000;
    static constexpr qint64 kReconciliationMs = 30000;
    static constexpr qint64 kPeriodicSyncMs = 45000;
    static constexpr qint64 kSuspendGraceMs = 5000;
    static constexpr qint64 kOfflineReconnectDeferMs = 5000;
    static constexpr int kReceiptsRejectionsToDisable = 3;
    static constexpr int kMaxTextUnits = 8192;
    static constexpr int kProcessingCacheLimit = 100;

    // The named arguments of sendMessage.
    struct SendOptions {
        QString messageType = QStringLiteral("text");  // "text", "gif" or "contact"
        std::optional<QString> providedMessageId{};
        std::optional<QString> recipientId{};
        std::optional<QString> replyToMessageId{};
        std::optional<QString> replyPreviewContent{};
        std::optional<QString> replyMediaPath{};
        std::optional<QString> replyMessageType{};
        bool isForwarded = false;
        std::optional<QString> forwardedFrom{};
        int forwardCount = 0;
        bool isAnnouncement = false;
    };

    // The reply and forward marks of a sticker send.
    struct MediaSendOptions {
        std::optional<QString> replyToMessageId{};
        std::optional<QString> replyPreviewContent{};
        std::optional<QString> replyMediaPath{};
        std::optional<QString> replyMessageType{};
        bool isForwarded = false;
        std::optional<QString> forwardedFrom{};
        int forwardCount = 0;
    };
    // The named arguments of the four media sends; each member reads those it knows.
    struct MediaMessageOptions {
        std::optional<QString> providedMessageId{};
        std::optional<QString> recipientId{};
        std::optional<QString> replyToMessageId{};
        std::optional<QString> replyPreviewContent{};
        std::optional<QString> replyMediaPath{};
        std::optional<QString> replyMessageType{};
        bool isForwarded = false;
        std::optional<QString> forwardedFrom{};
        int forwardCount = 0;
        // video
        std::optional<qint64> durationMs{};
        std::optional<qint64> fileSizeBytes{};
        std::optional<QString> thumbnailPath{};
        std::optional<QJsonObject> videoDimensions{};
        // image: "image" or "sticker"
        QString messageTypeOverride = QStringLiteral("image");
        // image: the name of the file the user chose, kept on the local row
        std::optional<QString> originalFilename{};
        // document
        std::optional<qint64> fileSize{};
    };
    // The named arguments of forwardMessage.
    struct ForwardOptions {
        std::optional<QString> caption{};
        std::optional<QString> imageLocalPathOverride{};
        bool viewOnce = false;
    };

    // A text stays editable by its sender for 48 hours after its creation, that instant included.
    static constexpr qint64 kEditWindowMicros = 172'800'000'000LL;

    explicit MessageService(DatabaseService& databaseService, MessageServiceDeps deps = {});
    ~MessageService();
    MessageService(const MessageService&) = delete;
    MessageService& operator=(const MessageService&) = delete;

    // The receiving side; either may be none (its work is then logged and dropped).
    void setInboundHandlers(InboundHandlers* handlers) { inbound_ = handlers; }
    void setMessageSync(MessageSync* sync) { sync_ = sync; }
    // Run (not awaited) once initialize or a resume brought the channel up: the drain of the
    // deferred decryption reports. None: nothing.
    void setAfterStart(std::function<void()> afterStart) { afterStart_ = std::move(afterStart); }
    // Called at each dispose, so that work of the receiving side under way ends with the service.
    void setOnDispose(std::function<void()> onDispose) { onDispose_ = std::move(onDispose); }
    // The group re-key side: a live signal, the catch-up of missed ones (after the start and
    // each reconnect), the retry of undecryptable messages after another device's new epoch,
    // and the start of fresh coalescing windows (each initialize). Each may be empty.
    struct PeerRekeyHooks {
        std::function<void(QJsonObject signal, QString userId)> onSignal;
        std::function<void(QString userId)> catchUp;
        std::function<void(QString conversationId)> afterRemoteEpoch;
        std::function<void()> resetWindows;
    };
    void setPeerRekeyHooks(PeerRekeyHooks hooks) { peerRekey_ = std::move(hooks); }
    // Called when a send leaves its row in "sending" for a later resend (the backend could
    // not be reached for the group key).
    void setOnSendDeferred(std::function<void()> onSendDeferred) { onSendDeferred_ = std::move(onSendDeferred); }
    // Called when the messages channel joins again after its service's first join (a
    // rejoin or rebuild after a lost connection).
    void setOnRealtimeRejoined(std::function<void()> onRejoined) { onRealtimeRejoined_ = std::move(onRejoined); }
    // The in-place repair of an own message a recipient could not decrypt: the same row
    // encrypted again and written over the server row (the stack attaches it).
    struct InPlaceRepair {
        std::function<QCoro::Task<bool>(QString messageId)> text;
        std::function<QCoro::Task<bool>(QString messageId)> media;
    };
    void setInPlaceRepair(InPlaceRepair repair) { inPlaceRepair_ = std::move(repair); }

    // Lifecycle. initialize may run again on a live instance (after a network outage).
    QCoro::Task<> initialize();
    void dispose();
    QCoro::Task<> suspendForBackground();
    QCoro::Task<> resumeFromBackground();

    void cleanupProcessedCache();
    QCoro::Task<> processStatusRetryQueueImmediately();
    void debugStatus();
    // Forced: even a backward status is written.
    QCoro::Task<> updateMessageStatusDirect(QString messageId, QString status);
    QCoro::Task<bool> markConversationAsRead(QString conversationId);

    // Rebuilds the messages channel unless it is joined.
    QCoro::Task<> refreshConversationSubscription();
    QCoro::Task<> quickRefreshSubscription();

    // One text, GIF or contact card; true when the row is on the server. Never throws.
    QCoro::Task<bool> sendMessage(QString content, QString conversationId, SendOptions options);
    QCoro::Task<bool> sendMessage(QString content, QString conversationId);

    // Media: the row is stored ("sending") before the answer, which comes once the upload is
    // enqueued (true), or when the safety net stored a failed row the user can resend. Never throws.
    QCoro::Task<bool> sendVideoMessage(std::optional<QString> caption, QString conversationId, QString filePath,
                                       MediaMessageOptions options);
    QCoro::Task<bool> sendImageMessage(std::optional<QString> caption, QString conversationId, QString filePath,
                                       MediaMessageOptions options);
    QCoro::Task<bool> sendVoiceMessage(QString conversationId, std::chrono::microseconds duration, QString filePath,
                                       QList<double> waveform, MediaMessageOptions options);
    QCoro::Task<bool> sendDocumentMessage(std::optional<QString> caption, QString conversationId, QString fileName,
                                          QString filePath, QString mimeType, MediaMessageOptions options);

    // The user's RESEND of an own message a recipient reported undecryptable: a text, GIF or
    // contact card, or a media message, re-encrypted in place under its own id. False when
    // nothing was repaired (or no repair is attached).
    QCoro::Task<bool> reencryptTextMessageInPlaceAfterDecryptFailure(QString messageId);
    QCoro::Task<bool> reencryptMediaMessageInPlaceAfterDecryptFailure(QString messageId);
    // Whether a media send of this message runs here now (stored, preparing or enqueuing
    // its upload).
    bool isMediaSendInFlight(const QString& messageId) const { return mediaSendsInFlight_.contains(messageId); }
    // Whether a send of this text, GIF or contact card runs here now: its row's "sending"
    // is this send's, not one left behind.
    bool isTextSendInFlight(const QString& messageId) const { return textSendsInFlight_.contains(messageId); }
    // Whether a text can be sealed for the peer now: the signed-in user has keys and the
    // peer an active published key. False on any failure (a read that failed included).
    QCoro::Task<bool> peerCanReceive(QString peerUserId);

    // The metadata map of the encrypted upload file, or none for a direct chat without
    // recipient; stores the new IV and tag on the local row.
    QCoro::Task<std::optional<core::OrderedJsonObject>> prepareOutgoingMediaFile(
        QString conversationId, QString userId, std::optional<QString> recipientId, QString sourcePath, QString messageId,
        std::optional<QString> replyPreview, QString outputPath, std::optional<QString> captionContent);

    // GIFs and stickers. Both answer the answer of their pipeline.
    QCoro::Task<bool> sendGifMessage(QString conversationId, QString url, std::optional<QString> previewUrl = std::nullopt,
                                     std::optional<int> width = std::nullopt, std::optional<int> height = std::nullopt);
    QCoro::Task<bool> sendStickerMessage(QString conversationId, QString stickerPath, MediaSendOptions options);
    QCoro::Task<bool> sendStickerMessage(QString conversationId, QString stickerPath);
    // A copy of a stored message to each target, through the send of its kind; the answer
    // holds each target with whether its send succeeded, in the order of the targets.
    QCoro::Task<std::vector<std::pair<QString, bool>>> forwardMessage(Message source, QStringList targets,
                                                                     ForwardOptions options);
    QCoro::Task<std::vector<std::pair<QString, bool>>> forwardMessage(Message source, QStringList targets);

    // Changing a sent message. The edit and the dismissal answer whether the backend and the
    // local row took it; the deletion raises when it did not, leaving the local row.
    static bool canEditTextMessageLocally(const Message& message, const std::optional<QString>& currentUserId);
    // Zero when the window has just run out; none when the message is not editable.
    static std::optional<std::chrono::microseconds> remainingTextEditWindow(
        const Message& message, const std::optional<QString>& currentUserId);
    QCoro::Task<bool> editTextMessage(QString messageId, QString newText);
    QCoro::Task<bool> dismissAnnouncement(QString messageId);
    QCoro::Task<> deleteMessageForEveryone(QString messageId);
    // The storage object of a media message: "encrypted_<kind>_messages/<sender>/<id>.enc";
    // empty for a type without one.
    static QString storagePathFor(const QString& type, const QString& senderId, const QString& messageId);
    // The same object path, or none for a type without one (the repair of undecryptable
    // media takes it).
    static std::optional<QString> mediaStorageBucketPath(const QString& messageId, const QString& type,
                                                         const QString& userId);
    // Streams an encrypted file into the media bucket at objectPath with the signed-in
    // user's token: one POST, no overwrite, no retry (a caller replacing an object removes
    // the old one first). Raises on every failure.
    static QCoro::Task<> uploadEncryptedFileStreaming(QString encryptedFilePath, QString objectPath);

    // Reactions: a tap on the emoji one holds takes it back, any other replaces it.
    QCoro::Task<bool> toggleReaction(QString messageId, QString emoji, std::optional<QString> recipientId = std::nullopt);
    // An empty emoji removes the user's reaction. True when the reaction row is on the backend.
    QCoro::Task<bool> sendReaction(QString conversationId, QString emoji, QString messageId,
                                   std::optional<QString> recipientId = std::nullopt);

    // Group notices, sent after the change itself (leaving: just before it). True when the
    // notice is on the server.
    QCoro::Task<bool> sendGroupMemberAddedNotice(QStringList addedUserIds, QString conversationId);
    QCoro::Task<bool> sendGroupMemberRemovedNotice(QString conversationId, QString removedUserId);
    QCoro::Task<bool> sendGroupMemberJoinedNotice(QString conversationId);
    QCoro::Task<bool> sendGroupMemberLeftNotice(QString conversationId);
    // Leaves the group with its "left the group" notice in one server step, so a refused
    // leave never reads as left; the local notice row goes again on a refusal, whose error
    // reaches the caller. Without group encryption on this device the user leaves without
    // a notice.
    QCoro::Task<> leaveGroupWithNotice(QString conversationId);
    // Removes the member with the "removed" notice, in one step on the server and sealed
    // with the key the member still holds, so the removed member's devices read it too;
    // then the group is re-keyed without the member. Answers the members the re-key left
    // without the new key. A refusal reaches the caller and leaves no notice behind; without
    // group encryption on this device the member is removed without a notice.
    QCoro::Task<QStringList> removeGroupMemberWithNotice(QString conversationId, QString removedUserId);
    QCoro::Task<bool> sendGroupNameChangedNotice(QString conversationId, QString newName);

    // Conversation lookups.
    void invalidateGroupConversationCache(const QString& conversationId);
    QCoro::Task<bool> isGroupConversation(QString conversationId);
    // Throws StateError "No authenticated user" when nobody is signed in.
    QCoro::Task<QString> getOrCreateDirectConversation(QString otherUserId);
    void invalidateOwnJoinedAtCache(const QString& conversationId);
    // The signed-in user, waited for up to 5 s while a restore is under way; none after that
    // or once the service is disposed.
    QCoro::Task<std::optional<QString>> waitForAuth();

    // Repairs from durable notes.
    QCoro::Task<int> purgeContentUnavailable();

    // The drain of "bg_failed_inserts", the rows background work failed to store: each is
    // fetched again and handed to this ingest, which raises its errors (the ingest with
    // fromSync). Answers how many were recovered; without an ingest every entry stays.
    using SyncRowIngest = std::function<QCoro::Task<IncomingResult>(QJsonObject row)>;
    void setSyncRowIngest(SyncRowIngest ingest) { syncRowIngest_ = std::move(ingest); }
    QCoro::Task<int> drainBgFailedInserts();
    // What the shell's resume and reconnect chains ask of the receiving side
    // (message_service_forwarding.cpp). Without a sync or inbound handlers attached each
    // logs that and does nothing; requestSync then answers false.
    // With minIntervalMs, true at once when the last pass ended less than that ago.
    QCoro::Task<bool> requestSync(std::optional<qint64> minIntervalMs = std::nullopt);
    QCoro::Task<> reconcileMessageStatuses();
    QCoro::Task<> processFailedReactionIngestQueue();

    // What tests and diagnostics read.
    bool isDisposed() const { return isDisposed_; }
    bool isSuspended() const { return isSuspended_; }
    std::shared_ptr<MessageChannel> messagesChannel() const { return messagesChannel_; }
    std::shared_ptr<MessageChannel> receiptsChannel() const { return receiptsChannel_; }
    bool receiptsInboxDisabled() const { return receiptsInboxDisabled_; }
    int reconnectAttempts() const { return reconnectAttempts_; }
    bool heartbeatRunning() const { return heartbeatTimer_.isActive(); }
    bool reconciliationRunning() const { return reconciliationTimer_.isActive(); }
    bool periodicSyncRunning() const { return periodicSyncTimer_.isActive(); }
    MessageStatusManager& statusManager() { return *statusManager_; }
    DeliveryAcknowledgmentService& deliveryService() { return *deliveryService_; }

    // The content as sent: a text longer than 8192 UTF-16 units is cut there, one unit
    // earlier when the cut would split a surrogate pair.
    static QString cutOversizeText(const QString& content);
    // The reply preview: whole up to 100 units, else its first 97 and "..." (never half
    // a surrogate pair).
    static QString cutReplyPreview(const QString& preview);

private:
    enum class ChannelKind { firstJoin, reconnect, resume };

    // Lifecycle.
    void setupBgWritePort();
    void handleBgInserted(const QJsonObject& signal);
    QCoro::Task<> detachMessagesChannelAndWait(QString warningPrefix);
    void detachMessagesChannel();
    void detachReceiptsChannel();
    void suspendGraceExpired();
    void startInitialSync();
    void startTimersAndInbox();

    // Realtime subscription.
    void buildMessagesChannel(const QString& userId, ChannelKind kind);
    void onChannelStatus(const std::shared_ptr<MessageChannel>& channel, ChannelKind kind,
                         supabase::ChannelStatus status, const std::optional<QString>& error);
    void markSubscriptionActive();
    // keepAttempts: a rebuilt channel that has not joined yet keeps its attempt count.
    void startSubscriptionHeartbeat(bool keepAttempts = false);
    void startStatusReconciliation();
    void startPeriodicSync();
    void checkSubscriptionHealth();
    QCoro::Task<> reconnectSubscription();
    void scheduleReconnectRetry(qint64 delayMs);
    void ensureReceiptsInbox();
    void onReceiptsStatus(const std::shared_ptr<MessageChannel>& channel, supabase::ChannelStatus status,
                          const std::optional<QString>& error);
    void onGroupEpochInserted(const QJsonObject& row, const QString& userId);
    bool messagesChannelJoined() const;
    bool hasTransport() const;
    std::optional<QString> currentUserId() const;

    // Text sending.
    QCoro::Task<bool> sendSteps(QString content, QString conversationId, SendOptions options, QString messageId);
    QCoro::Task<bool> safetyNet(QString content, QString conversationId, SendOptions options, QString messageId,
                                QString error);
    QCoro::Task<> updateMessageStatus(AccountSessionTag owner, QString messageId, QString status);
    void initializeMessageStatus(const QString& messageId);
    template <typename T>
    QCoro::Task<T> retryOnDbLock(std::function<T()> write);
    QCoro::Task<std::optional<QString>> thisDeviceId(QString userId);
    QCoro::Task<> stampOriginDeviceId(QString messageId, QString userId);
    QCoro::Task<bool> recoverAmbiguousInsert(AccountSessionTag owner, QString messageId, QString error);
    QCoro::Task<std::optional<QString>> probeMessageOnServer(QString messageId);
    QCoro::Task<bool> adoptDuplicateRow(AccountSessionTag owner, QString messageId);
    QCoro::Task<> saveToPendingQueue(QString content, QString conversationId, QString messageId, QString type,
                                     std::optional<QString> mediaPath = std::nullopt);
    void cleanupEncryptionData(const QString& messageId);

    // Media sending (message_service_media.cpp).
    struct MediaSend;
    QCoro::Task<bool> sendMedia(std::shared_ptr<MediaSend> send);
    QCoro::Task<bool> sendMediaSteps(std::shared_ptr<MediaSend> send);
    QCoro::Task<int> prepareAndEnqueue(std::shared_ptr<MediaSend> send, QString userId, AccountSessionTag owner);
    QCoro::Task<bool> mediaSafetyNet(std::shared_ptr<MediaSend> send);
    // Writes the caption's ciphertext only into the row of `session`'s account.
    QCoro::Task<> appendEncryptedCaption(std::optional<QString> caption, QString conversationId, QString userId,
                                         std::optional<QString> recipientId, std::shared_ptr<EncryptionService> encryption,
                                         std::optional<crypto::SecureBytes> groupKey, QString messageId,
                                         core::OrderedJsonObject* map, std::shared_ptr<ChatSession> session);
    QCoro::Task<> appendEncryptedReply(QString conversationId, QString userId, std::optional<QString> recipientId,
                                       std::shared_ptr<EncryptionService> encryption,
                                       std::optional<crypto::SecureBytes> groupKey, core::OrderedJsonObject* map,
                                       std::optional<QString> replyPreview);
    QCoro::Task<std::optional<EncryptedData>> encryptShortTextForMediaRow(QString conversationId, QString userId,
                                                                          std::optional<QString> recipientId,
                                                                          std::shared_ptr<EncryptionService> encryption,
                                                                          std::optional<crypto::SecureBytes> groupKey,
                                                                          QString text);
    // A copy of a sent file in the support folder's named folder, in its stored form.
    QCoro::Task<QString> persistSentMediaPath(QString path, QString folderName);
    void updateMessageProgress(const QString& messageId, double fraction);

    // One payload sealed for a conversation: with the group key of its current epoch, or for
    // the peer of a direct chat (the given recipient, else the one looked up).
    struct PayloadEncryption {
        enum Outcome { encrypted, noKeys, noRecipient, failed };
        Outcome outcome = failed;
        bool isGroup = false;
        EncryptedData data;
        std::optional<qint64> epoch;
        QString error;
    };
    QCoro::Task<PayloadEncryption> encryptPayload(QString userId, QString conversationId, QString plaintext,
                                                  std::optional<QString> recipientId);

    // What differs between the group notices.
    struct GroupNotice {
        QString kind;
        QString operation;
        QString insertFailedLine;
        QString extraKey;            // "added" or "removed", or none
        QStringList extraIds;
        QStringList namedIds;        // whose names the preview and the sender cache take
        QString previewPrefix;
        QString previewFallback;
        QString preview;             // a fixed preview
        std::optional<QString> newName;
        bool cachesOwnName = false;
    };
    QCoro::Task<bool> sendGroupNotice(QString conversationId, GroupNotice notice);
    // The notice's local row written and its sealed server row; none when this device
    // cannot encrypt for the group (the local row is then "failed"). Throws on a local
    // failure.
    QCoro::Task<std::optional<QJsonObject>> prepareGroupNotice(QString conversationId, QString userId,
                                                               QString messageId, AccountSessionTag owner,
                                                               GroupNotice notice);
    static GroupNotice memberLeftNotice();
    static GroupNotice memberRemovedNotice(const QString& removedUserId);
    // The group's new key epoch for the members left after a removal; the members it left
    // without the key. Best-effort: a failure is logged and answers none.
    QCoro::Task<QStringList> rekeyAfterRemoval(QString conversationId, QString userId);
    // The user leaves (no removedUserId) or removes a member, with a sealed notice when one
    // can be made; answers the members the new key skipped.
    QCoro::Task<QStringList> changeMembershipWithNotice(QString conversationId, QString userId,
                                                        std::optional<QString> removedUserId);
    QCoro::Task<GroupSenderCache::Names> resolveMemberNames(QStringList ids);
    QCoro::Task<bool> forwardToConversation(Message source, QString target, ForwardOptions options,
                                            MediaSendOptions forward);
    // A DELETE of a messages row on the channel: the local copy goes as well.
    void onMessageRowDeleted(const QJsonObject& oldRow);

    // Conversation lookups.
    QCoro::Task<std::optional<QString>> getRecipientFromConversation(QString conversationId, QString ownUserId);
    QCoro::Task<QString> getOrCreateDirectConversationWith(QString ownId, QString otherId);

    // Recovery.
    QCoro::Task<> recoverPendingMessages();

    DatabaseService& databaseService_;
    MessageServiceDeps deps_;
    InboundHandlers* inbound_ = nullptr;
    MessageSync* sync_ = nullptr;
    std::unique_ptr<DeliveryAcknowledgmentService> deliveryService_;
    std::unique_ptr<MessageStatusStore> statusStore_;
    std::unique_ptr<MessageStatusManager> statusManager_;

    QHash<QString, bool> groupConversationCache_;
    PeerRekeyHooks peerRekey_;
    InPlaceRepair inPlaceRepair_;
    InFlightSends mediaSendsInFlight_;
    InFlightSends textSendsInFlight_;

    std::shared_ptr<MessageChannel> messagesChannel_;
    std::shared_ptr<MessageChannel> receiptsChannel_;
    std::optional<qint64> receiptsChannelCreatedAt_;  // monotonic ms
    int receiptsJoinRejections_ = 0;
    bool receiptsInboxDisabled_ = false;
    core::TimerHandle heartbeatTimer_;
    std::optional<qint64> lastRealtimePayloadAt_;  // monotonic ms
    std::optional<qint64> channelJoinStartedAt_;   // monotonic ms
    std::optional<qint64> notJoinedSince_;         // monotonic ms
    core::TimerHandle reconnectRetryTimer_;
    int reconnectAttempts_ = 0;
    // Moves on whenever the messages channel changes hands (built, left, disposed): a
    // reconnect that waited while it moved leaves the channel to its new owner.
    quint64 channelTurn_ = 0;
    // The turn of the channel that last reported joined: a second join of the same channel
    // is a rejoin after a lost connection.
    quint64 joinedChannelTurn_ = 0;
    bool isReconnecting_ = false;
    bool isDisposed_ = false;
    bool isSuspended_ = false;
    core::TimerHandle suspendTimer_;
    core::TimerHandle reconciliationTimer_;
    core::TimerHandle periodicSyncTimer_;
    std::unique_ptr<BgWritePort> bgWritePort_;

    std::optional<QString> cachedDeviceIdUserId_;
    std::optional<QString> cachedDeviceId_;

    SyncRowIngest syncRowIngest_;
    std::function<void()> afterStart_;
    std::function<void()> onDispose_;
    std::function<void()> onSendDeferred_;
    std::function<void()> onRealtimeRejoined_;
    // Whether the messages channel joined once in this service's life.
    bool everJoined_ = false;

    // Lives as long as the service: tasks and callbacks that outlive it see it false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The sync once a block of this account's sync is lifted; 0 while not listening.
    int unblockListener_ = 0;
};

}  // namespace velm::chat
