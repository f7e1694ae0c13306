/*
 * Sends again the texts and media that were left failed or stuck, in passes that don't overlap on
 * the same rows. initialize binds the senders and the triggers (connection back, a peer's key
 * found, a deferred send), which lead to processFailedMessagesOnReconnect: failed texts go first,
 * stalled media after. A request made while texts are going out sets a flag, and one further pass
 * follows the running one. The main loops test a weak copy of alive_ after a send or a pause, as
 * the service may be gone by then.
 */
#include "velm_chat/services/messaging/message_retry_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/peer_key_notices.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/messaging/send_failure_reason.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <utility>

namespace velm::chat {

namespace {

// The parameters are taken by value and so live in the coroutine frame, and the locked service is
// held there until the send answers. A gone service throws, which resendFailedTexts handles like a
// failed send.
QCoro::Task<bool> resendThrough(std::weak_ptr<MessageService> weak, QString content, QString conversationId,
                                MessageService::SendOptions options) {
    const std::shared_ptr<MessageService> service = weak.lock();
    if (!service) throw std::runtime_error("the message service is gone");
    auto sending = service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// The account's notices left in "sending" (the change they went with was cut off, by a
// sign-out say): no pipeline sends a notice again, so they go; the change itself, if the
// server made it, comes with the next read of the group.
QCoro::Task<> removeStuckNotices(DatabaseService* data, std::shared_ptr<ChatSession> session) {
    const QString account = session->account().owner();
    for (const Message& row : data->getStuckSendingMessages()) {
        // Other rows in "sending" are left to the text and media steps, and another account's
        // notices stay untouched.
        if (row.type != u"system" || row.senderId != account) continue;
        // Tested again for each row, since the account may have changed while the delete before it
        // was waiting.
        if (!ChatSession::stillCurrent(session)) co_return;
        try {
            // current-session: checked still current just above, with no wait since
            co_await data->hardDeleteMessage(row.id);
            Logger::info(QStringLiteral("OUTBOX: notice stuck in sending removed: ") + row.id);
        } catch (...) {
            // The error ends here, so a notice that can't be deleted doesn't keep the rest from
            // being tried.
            Logger::warning(QStringLiteral("OUTBOX: stuck notice not removed: ") + core::currentExceptionText());
        }
    }
}

// The stored waveform of a voice note: its JSON list's numbers; anything else gives none.
QList<double> storedWaveform(const std::optional<QString>& data) {
    QList<double> out;
    if (!data || data->isEmpty()) return out;
    // Text that is no JSON, or JSON that is no list, yields an empty array here and so an empty
    // waveform. Other entries are dropped without a gap: [0.2, "x", 1] gives 0.2 and 1.
    for (const QJsonValue& v : QJsonDocument::fromJson(data->toUtf8()).array()) {
        if (v.isDouble()) out << v.toDouble();
    }
    return out;
}

// A gone service answers false instead of throwing: stillWaitsForKey then reports the peer as
// still awaited, and the text is skipped without a counted attempt.
QCoro::Task<bool> peerCanReceiveThrough(std::weak_ptr<MessageService> weak, QString peerUserId) {
    const std::shared_ptr<MessageService> service = weak.lock();
    if (!service) co_return false;
    const bool can = co_await service->peerCanReceive(std::move(peerUserId));
    co_return can;
}

// A send of the message runs here, or its upload is a live transfer task.
bool sendLive(const std::weak_ptr<MessageService>& weak, const QString& messageId) {
    const std::shared_ptr<MessageService> service = weak.lock();
    if (service && (service->isMediaSendInFlight(messageId) || service->isTextSendInFlight(messageId))) return true;
    // The transfer tasks are searched even when the service is gone or knows nothing of the send,
    // since an upload is listed apart from it under the message id.
    for (const TransferTask& task : TransferFacility::instance().allUploadTasks(QStringLiteral("default"))) {
        if (task.taskId == messageId) return true;
    }
    return false;
}

// The service is held until its send answers.
QCoro::Task<bool> heldUntilAnswered(std::shared_ptr<MessageService> service, QCoro::Task<bool> sending) {
    const bool sent = co_await std::move(sending);
    // Released as soon as the answer is in; the coroutine frame that holds the parameter may live
    // on for as long as the caller keeps the task.
    service.reset();
    co_return sent;
}

// Throws out of the media lambda itself, before there is a task. Called from resendStuckMedia, the
// error becomes that coroutine's and is logged for its row.
std::shared_ptr<MessageService> liveService(const std::weak_ptr<MessageService>& weak) {
    std::shared_ptr<MessageService> service = weak.lock();
    if (!service) throw std::runtime_error("the message service is gone");
    return service;
}

// The lambdas capture the weak pointer alone, so storing them in media_ doesn't keep a signed-out
// user's service alive. The four senders lock it for one call and pass the strong pointer on to
// heldUntilAnswered, which keeps it through the wait.
MessageRetryService::MediaResends mediaResendsThrough(std::weak_ptr<MessageService> weak) {
    MessageRetryService::MediaResends media;
    media.voice = [weak](QString conversationId, std::chrono::microseconds duration, QString path, QList<double> waveform,
                         MessageService::MediaMessageOptions options) {
        std::shared_ptr<MessageService> service = liveService(weak);
        auto sending = service->sendVoiceMessage(std::move(conversationId), duration, std::move(path), std::move(waveform),
                                                 std::move(options));
        return heldUntilAnswered(std::move(service), std::move(sending));
    };
    media.image = [weak](std::optional<QString> caption, QString conversationId, QString path,
                         MessageService::MediaMessageOptions options) {
        std::shared_ptr<MessageService> service = liveService(weak);
        auto sending = service->sendImageMessage(std::move(caption), std::move(conversationId), std::move(path),
                                                 std::move(options));
        return heldUntilAnswered(std::move(service), std::move(sending));
    };
    media.video = [weak](std::optional<QString> caption, QString conversationId, QString path,
                         MessageService::MediaMessageOptions options) {
        std::shared_ptr<MessageService> service = liveService(weak);
        auto sending = service->sendVideoMessage(std::move(caption), std::move(conversationId), std::move(path),
                                                 std::move(options));
        return heldUntilAnswered(std::move(service), std::move(sending));
    };
    media.document = [weak](std::optional<QString> caption, QString conversationId, QString fileName, QString path,
                            QString mimeType, MessageService::MediaMessageOptions options) {
        std::shared_ptr<MessageService> service = liveService(weak);
        auto sending = service->sendDocumentMessage(std::move(caption), std::move(conversationId), std::move(fileName),
                                                    std::move(path), std::move(mimeType), std::move(options));
        return heldUntilAnswered(std::move(service), std::move(sending));
    };
    media.live = [weak](const QString& messageId) { return sendLive(weak, messageId); };
    return media;
}

// The list was read before the pauses: a row the user sent meanwhile is not sent twice, nor
// one the server refused meanwhile.
bool stillFailed(DatabaseService& data, const QString& messageId) {
    const std::optional<Message> now = data.getMessageById(messageId);
    // A row deleted meanwhile counts as not failed, and a null reason counts the same as an empty
    // one.
    return now && now->status == u"failed" && now->failureReason.value_or(QString()).isEmpty();
}

}  // namespace

MessageRetryService& MessageRetryService::instance() {
    // Built on first use without an online test of its own, so online() falls back to
    // NetworkHealth::hasTransport().
    static MessageRetryService service(DatabaseService::instance());
    return service;
}

MessageRetryService::MessageRetryService(DatabaseService& data, std::function<bool()> online)
    : data_(data), online_(std::move(online)) {}

// The key listener checks alive_ and the reachability connection ends with its QObject:
// nothing of this thread's state is touched here (the process-wide instance outlives it).
MessageRetryService::~MessageRetryService() = default;

// Calling it again replaces the senders and the bound_ test, while the attempt counts and the set
// of swept accounts stay. With a null service the senders are still set but bound_ answers false,
// so a pass stops at its first test.
void MessageRetryService::initialize(std::shared_ptr<MessageService> service) {
    const std::weak_ptr<MessageService> weak = service;
    // The lambda is no coroutine itself: it copies the weak pointer into resendThrough's frame, so
    // a send that is waiting doesn't depend on the captures of resend_, which a new initialize may
    // replace.
    resend_ = [weak](QString content, QString conversationId, MessageService::SendOptions options) {
        return resendThrough(weak, std::move(content), std::move(conversationId), std::move(options));
    };
    media_ = mediaResendsThrough(weak);
    peerCanReceive_ = [weak](QString peerUserId) { return peerCanReceiveThrough(weak, std::move(peerUserId)); };
    follow();
    const std::weak_ptr<bool> alive = alive_;
    if (service) {
        // The service may keep this callback longer than this object lives, so the weak alive is
        // tested before the captured this is used.
        service->setOnRealtimeRejoined([this, alive] {
            if (!alive.expired()) connectionBack();
        });
    }
    // Holds while the service exists and isn't disposed. The passes ask again inside their loops,
    // so a sign-out in the middle stops them before the next row.
    bound_ = [weak] {
        const std::shared_ptr<MessageService> live = weak.lock();
        return live && !live->isDisposed();
    };
    if (service) {
        const std::weak_ptr<bool> alive = alive_;
        service->setOnSendDeferred([this, alive] {
            if (!alive.expired()) passAfterStuckTime();
        });
    }
    isInitialized_ = true;
    Logger::info(QStringLiteral("📤 MessageRetryService: Initialized"));
}

void MessageRetryService::initialize(Resend resend, MediaResends media, KeyCheck peerCanReceive) {
    resend_ = std::move(resend);
    media_ = std::move(media);
    peerCanReceive_ = std::move(peerCanReceive);
    follow();
    // An empty bound_ means that no service has to be alive: the passes test whether it is set
    // before they call it.
    bound_ = {};
    isInitialized_ = true;
    Logger::info(QStringLiteral("📤 MessageRetryService: Initialized"));
}

// The row's own id goes along as providedMessageId, so the resend continues the stored message
// instead of making a second one.
MessageService::SendOptions MessageRetryService::resendOptionsOf(const Message& message) {
    MessageService::SendOptions options;
    options.messageType = message.type;
    options.providedMessageId = message.id;
    options.replyToMessageId = message.replyToMessageId;
    // The preview fields describe the message replied to, so they are filled in only together with
    // its id.
    if (message.replyToMessageId) {
        options.replyPreviewContent = message.replyPreview;
        options.replyMediaPath = message.replyMediaPath;
        options.replyMessageType = message.replyMessageType;
    }
    options.isForwarded = message.isForwarded;
    options.forwardedFrom = message.forwardedFrom;
    options.forwardCount = static_cast<int>(message.forwardCount);
    options.isAnnouncement = message.isAnnouncement;
    return options;
}

qint64 MessageRetryService::pauseBeforeAttemptMs(int attempts) {
    // One failure gives 2000 << 1 = 4 s, four give 32 s, seven give 256 s; eight would give 512 s
    // and are cut to 300 s. The test for 18 and more keeps the shift small however large the count
    // is.
    if (attempts <= 0) return 0;
    if (attempts >= 18) return kMaxPauseMs;
    return std::min<qint64>(2000LL << attempts, kMaxPauseMs);
}

void MessageRetryService::passAfterStuckTime() {
    const std::weak_ptr<bool> alive = alive_;
    // The extra second takes the pass past the stuck limit: a row left in "sending" at the call is
    // 46 s old when it starts, over the 45 s that count as stuck. A new call replaces the timer in
    // stuckPass_.
    stuckPass_ = core::clock().singleShot(kStuckAfterMs + 1000, [this, alive] {
        if (!alive.expired()) core::start(processFailedMessagesOnReconnect(), QStringLiteral("message retry of a deferred send"));
    });
}

void MessageRetryService::follow() {
    const std::weak_ptr<bool> alive = alive_;
    // Both listeners are set up once and outlast a change of the bound service, so a second
    // initialize must not add them again.
    if (!reachability_) {
        reachability_ = std::make_unique<QObject>();
        QObject::connect(&NetworkHealth::isReachable(), &ReachabilityFlag::changed, reachability_.get(),
                         [this](bool reachable) {
                             if (reachable) connectionBack();
                         });
    }
    if (keyListener_ == 0) {
        keyListener_ = peer_key_notices::listen([this, alive](const QString& peerUserId) {
            if (!alive.expired()) peerKeyFound(peerUserId);
        });
    }
}

void MessageRetryService::connectionBack() {
    // Before initialize there is no sender, and initialize itself starts no pass.
    if (!isInitialized_) return;
    // Told from inside the call or the channel report that saw it back: the pass goes after it.
    const std::weak_ptr<bool> alive = alive_;
    connectionBackPass_ = core::clock().singleShot(0, [this, alive] {
        if (!alive.expired()) resendAfterConnectionBack();
    });
}

void MessageRetryService::resendAfterConnectionBack() {
    Logger::info(QStringLiteral("📤 MessageRetryService: connection back — resending now"));
    // The failures while it was gone were the outage's, not the messages'; so were the sends
    // it left in "sending" (a group key it could not fetch), which no send holds any more.
    retryAttempts_.clear();
    sweepAnyAge_ = true;
    if (isProcessing_) {
        // Rows that failed after the running pass read its list follow in one more pass.
        askedWhileProcessing_ = true;
        // Taken out of pauseWake_ before it is completed, so a second report can't complete the
        // same wait again, and a pause begun by the resumed pass can store its own.
        if (const std::shared_ptr<core::Completer<void>> wake = std::exchange(pauseWake_, nullptr)) wake->complete();
        return;
    }
    core::start(processFailedMessagesOnReconnect(), QStringLiteral("message retry after the connection came back"));
}

// The peer id is used for the log alone. The pass reads the whole failed list, and
// stillWaitsForKey decides for each text whether its peer can receive now.
void MessageRetryService::peerKeyFound(const QString& peerUserId) {
    Logger::info(QStringLiteral("📤 MessageRetryService: ") + peerUserId +
                 QStringLiteral(" has a key again — sending what was kept for them"));
    // Told from inside a key read: the pass starts after it.
    const std::weak_ptr<bool> alive = alive_;
    keyPass_ = core::clock().singleShot(0, [this, alive] {
        if (!alive.expired()) core::start(processFailedMessagesOnReconnect(), QStringLiteral("message retry for a peer's key"));
    });
}

// The timer and pauseWake_ share one completer, so whichever comes first ends the wait. The caller
// can't tell which it was and has to test account and connectivity again.
QCoro::Task<> MessageRetryService::pause(qint64 ms) {
    auto wake = std::make_shared<core::Completer<void>>();
    pauseWake_ = wake;
    const core::TimerHandle timer = core::clock().singleShot(ms, [wake] { wake->complete(); });
    co_await wake->wait();
}

// Names the peer while the text has to wait, and gives nothing when it may be tried: it wasn't
// kept for a key, its chat names no usable peer, or the peer can receive now.
QCoro::Task<std::optional<QString>> MessageRetryService::stillWaitsForKey(Message message) {
    if (message.encryptionError != QString::fromUtf8(send_failure_reason::kPeerWithoutKey)) co_return std::nullopt;
    const std::optional<Chat> chat = data_.getChatById(message.conversationId);
    const QString peer = chat ? chat->participantId.value_or(QString()) : QString();
    if (peer.isEmpty() || peer == u"unknown") co_return std::nullopt;
    // Without a key check nobody can tell that the key is there, so the text goes on waiting.
    if (!peerCanReceive_) co_return peer;
    auto checking = peerCanReceive_(peer);
    const bool can = co_await std::move(checking);
    if (can) co_return std::nullopt;
    co_return peer;
}

bool MessageRetryService::online() const { return online_ ? online_() : NetworkHealth::hasTransport(); }

// The tests run in order: a sender is bound, no text pass is running, the device is online. There
// is no wait between the test of isProcessing_ and its setting, so two calls on the main thread
// can't both get through.
QCoro::Task<> MessageRetryService::processFailedMessagesOnReconnect() {
    if (!isInitialized_ || !resend_ || (bound_ && !bound_())) {
        Logger::warning(QStringLiteral("📤 MessageRetryService: Not initialized, skipping retry"));
        co_return;
    }
    if (isProcessing_) {
        Logger::info(QStringLiteral("📤 MessageRetryService: Already processing, skipping"));
        // A flag and not a count: ten requests during one pass still lead to one further pass.
        askedWhileProcessing_ = true;
        co_return;
    }
    if (!online()) {
        Logger::info(QStringLiteral("📤 MessageRetryService: Still offline, skipping retry"));
        co_return;
    }
    isProcessing_ = true;
    // The pass may outlive this service (a sign-out ends it mid-send): nothing below touches
    // it once it is gone.
    const std::weak_ptr<bool> alive = alive_;
    try {
        auto resending = resendFailedTexts();
        co_await std::move(resending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ MessageRetryService: Error processing failed messages: ") +
                      core::currentExceptionText());
    }
    // The coroutine frame outlives the object, but the members don't, so this test has to come
    // before the flag is written.
    if (alive.expired()) co_return;
    // Reached after an error too, as the catch above swallowed it; otherwise later passes would be
    // skipped for good. It is cleared before the media step, which has its own guard in
    // isRekickingMedia_, so new texts needn't wait for slow uploads.
    isProcessing_ = false;
    // Stalled media go again whether or not a text failed: nothing else would send them.
    auto rekicking = retryStuckSendingMedia();
    co_await std::move(rekicking);
    if (alive.expired() || !askedWhileProcessing_) co_return;
    // One pass more for what the skipped asks were for, still one at a time.
    askedWhileProcessing_ = false;
    // Started as a new pass instead of a loop here, so that the binding and connectivity tests run
    // again first.
    core::start(processFailedMessagesOnReconnect(), QStringLiteral("message retry asked during a pass"));
}

// Runs after the text step, reads the rows still in "sending" and sends the account's own media
// among them one by one. Attempts aren't counted here: a row that stays stuck is tried again by
// the next pass.
QCoro::Task<> MessageRetryService::retryStuckSendingMedia() {
    // One re-kick at a time: two passes ending close together never send one row twice.
    if (!isInitialized_ || !media_.image || (bound_ && !bound_()) || !online() || isRekickingMedia_) co_return;
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) co_return;
    const QString account = session->account().owner();
    const std::vector<Message> stuck = data_.getStuckSendingMessages();
    if (stuck.empty()) co_return;
    // Set after the early returns and with no wait since the test above, so those returns leave it
    // false and no second call can slip in between.
    isRekickingMedia_ = true;
    const std::weak_ptr<bool> alive = alive_;
    Logger::info(QStringLiteral("📤 MessageRetryService: re-kicking %1 stuck media message(s)").arg(stuck.size()));
    try {
        // Awaited once before the loop, because resendStuckMedia resolves the stored paths without
        // waiting.
        co_await MediaPathResolver::ensureInitialized();
        for (const Message& row : stuck) {
            if (alive.expired()) co_return;
            // Leaves the loop with break and not co_return, so that the flag is still reset at the
            // end. The exits for an expired alive skip the reset because the member is gone with
            // its object.
            if (!ChatSession::stillCurrent(session) || (bound_ && !bound_())) break;
            if (!online()) {
                Logger::info(QStringLiteral("📤 MessageRetryService: lost connectivity mid-retry, stopping"));
                break;
            }
            const bool media = QStringList{QStringLiteral("voice"), QStringLiteral("audio"), QStringLiteral("image"),
                                           QStringLiteral("video"), QStringLiteral("document")}
                                   .contains(row.type);
            // resendStuckMedia dereferences mediaPath without a test of its own, so rows without a
            // path must be left out here.
            const bool hasPath = row.mediaPath && !row.mediaPath->isEmpty();
            if (media && !hasPath) {
                if (row.type == u"voice" || row.type == u"audio") {
                    Logger::warning(QStringLiteral("📤 retry: voice ") + row.id + QStringLiteral(" has no mediaPath, skipping"));
                }
                continue;
            }
            // Only the account's own rows go out under its name; a live upload is left alone.
            if (media && row.senderId == account && !(media_.live && media_.live(row.id))) {
                // Caught for each row, so a file that can't be sent doesn't stop the rows after
                // it.
                try {
                    auto resending = resendStuckMedia(row);
                    co_await std::move(resending);
                } catch (...) {
                    Logger::warning(QStringLiteral("📤 retry: stuck media ") + row.id + QStringLiteral(" re-kick failed: ") +
                                    core::currentExceptionText());
                }
                if (alive.expired()) co_return;
            }
            // Also waited after a row that was left alone, such as a live upload; the rows without
            // a path skipped above don't get here.
            co_await core::sleep(kPauseAfterMediaMs);
            if (alive.expired()) co_return;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("📤 MessageRetryService: stuck media re-kick failed: ") + core::currentExceptionText());
    }
    if (!alive.expired()) isRekickingMedia_ = false;
}

// Takes the row by value so that it lives in this frame through the send. The send's answer is
// dropped; an error goes to the caller, which logs it.
QCoro::Task<> MessageRetryService::resendStuckMedia(Message row) {
    const QString path = MediaPathResolver::resolve(*row.mediaPath);
    MessageService::MediaMessageOptions options;
    options.providedMessageId = row.id;
    const QString content = row.content.value_or(QString());
    // Empty content becomes no caption at all, so a picture sent without one goes out again
    // without one.
    const std::optional<QString> caption = content.isEmpty() ? std::nullopt : std::optional<QString>(content);
    if (row.type == u"voice" || row.type == u"audio") {
        // The stored duration is in milliseconds and the send takes microseconds: 3200 becomes
        // 3200000. A missing duration is sent as 0.
        const std::chrono::microseconds duration(row.mediaDuration.value_or(0) * 1000);
        auto sending = media_.voice(row.conversationId, duration, path, storedWaveform(row.waveformData), options);
        co_await std::move(sending);
    } else if (row.type == u"image") {
        auto sending = media_.image(caption, row.conversationId, path, options);
        co_await std::move(sending);
    } else if (row.type == u"video") {
        auto sending = media_.video(caption, row.conversationId, path, options);
        co_await std::move(sending);
    } else {
        // What is left here is "document", as the caller lets through voice, audio, image, video
        // and document alone. A missing name or MIME type gets a general one, so the row can still
        // go out.
        options.fileSize = row.mediaSize;
        auto sending = media_.document(caption, row.conversationId, row.originalFilename.value_or(QStringLiteral("document")),
                                       path, row.mediaMimeType.value_or(QStringLiteral("application/octet-stream")),
                                       options);
        co_await std::move(sending);
    }
}

QCoro::Task<> MessageRetryService::resendFailedTexts() {
    // The pass belongs to the account signed in when it started.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) co_return;
    // The order matters: stale rows are retired first, then stuck ones become failed, and after
    // that the failed list is read. So a text cut off in "sending" goes out in this same pass,
    // while a retired one doesn't.
    data_.retireStaleOutboxMessages();
    // A row a live send holds is never failed behind it (one send can outlast the stuck
    // time); the first pass of an account in this run fails at once what an earlier run left,
    // and the pass after a connection came back what its loss left.
    const QString owner = session->account().owner();
    const bool anyAge = !sweptThisRun_.contains(owner) || std::exchange(sweepAnyAge_, false);
    const MediaResends::Live live = media_.live;
    // Without a live test the lambda answers false, so no row counts as held by a running send.
    data_.failStuckSendingMessages([live](const QString& id) { return live && live(id); }, anyAge);
    // Recorded after the sweep, so if the sweep throws, the account's next pass still takes rows
    // of any age.
    sweptThisRun_.insert(owner);
    co_await removeStuckNotices(&data_, session);
    // Removing the notices may have waited, so the account is tested again before its failed texts
    // are read.
    if (!ChatSession::stillCurrent(session)) co_return;
    Logger::info(QStringLiteral("📤 MessageRetryService: Processing failed text messages..."));
    const std::vector<Message> failed = data_.getFailedTextMessages();
    if (failed.empty()) {
        Logger::info(QStringLiteral("📤 MessageRetryService: No failed messages to retry"));
        co_return;
    }
    Logger::info(QStringLiteral("📤 MessageRetryService: Found %1 failed messages to retry").arg(failed.size()));
    int successes = 0;
    int skipped = 0;
    const QString& account = owner;
    const std::weak_ptr<bool> alive = alive_;
    for (const Message& message : failed) {
        const QString id = message.id;
        // Only the signed-in account's own texts are sent under its name.
        if (message.senderId != account) continue;
        // What the server turned away waits for the user's own resend: sent by itself it
        // would arrive once a block is lifted, which the receiver never agreed to.
        if (message.failureReason && !message.failureReason->isEmpty()) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Message ") + id +
                         QStringLiteral(" was refused by the server, waiting for the user"));
            ++skipped;
            continue;
        }
        // Kept for a peer without a key (a report to an account that has none yet): it goes
        // once the key exists, however long that takes, and costs no attempt meanwhile.
        auto checking = stillWaitsForKey(message);
        // The check may ask the service and wait for it, which is why alive is tested right after.
        const std::optional<QString> waitsFor = co_await std::move(checking);
        if (alive.expired()) co_return;
        if (waitsFor) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Message ") + id + QStringLiteral(" waits for a key of ") +
                         *waitsFor);
            ++skipped;
            continue;
        }
        const bool keptForKey =
            message.encryptionError == QString::fromUtf8(send_failure_reason::kPeerWithoutKey);
        // A text kept for a key counts as untried on each pass, so it has no pause and can't reach
        // the limit, however often it was sent before.
        const int n = keptForKey ? 0 : attemptsOf(id);
        // The count is the number of failed resends, so 0 to 4 still go and 5 is skipped. A text
        // gets one resend in a pass; at count 4 it waits 32 s, is logged as attempt 5, and a
        // failure stores 5. connectionBack clears the counts, which lets it go again.
        if (n >= kMaxAttempts) {
            Logger::warning(QStringLiteral("📤 MessageRetryService: Message ") + id +
                            QStringLiteral(" exceeded max retries (%1), skipping").arg(n));
            ++skipped;
            continue;
        }
        if (n > 0) {
            const qint64 waitMs = pauseBeforeAttemptMs(n);
            Logger::info(QStringLiteral("📤 MessageRetryService: Waiting %1s before retry (attempt %2)")
                             .arg(waitMs / 1000)
                             .arg(n + 1));
            auto waiting = pause(waitMs);
            co_await std::move(waiting);
            if (alive.expired()) co_return;
        }
        // These tests stand after the key check and the pause, as both can take long enough for
        // the account, the network or the row to change.
        if (!ChatSession::stillCurrent(session) || (bound_ && !bound_())) {
            Logger::info(QStringLiteral("📤 MessageRetryService: the account changed, stopping retry loop"));
            break;
        }
        if (!online()) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Lost connectivity, stopping retry loop"));
            break;
        }
        // Has to be the last test before the send: resend_ follows with no wait between, so the
        // status read here is still the current one.
        if (!stillFailed(data_, id)) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Message ") + id +
                         QStringLiteral(" was sent again meanwhile, skipping"));
            continue;
        }
        Logger::info(QStringLiteral("📤 MessageRetryService: Retrying message ") + id +
                     QStringLiteral(" (attempt %1)").arg(n + 1));
        try {
            // A null content is sent as an empty text. The message refers into the failed list,
            // which lives in this frame until the loop ends.
            auto sending = resend_(message.content.value_or(QString()), message.conversationId, resendOptionsOf(message));
            const bool sent = co_await std::move(sending);
            if (alive.expired()) co_return;
            if (sent) {
                Logger::info(QStringLiteral("✅ MessageRetryService: Message ") + id + QStringLiteral(" sent successfully"));
                retryAttempts_.remove(id);
                ++successes;
            } else {
                Logger::warning(QStringLiteral("❌ MessageRetryService: Message ") + id + QStringLiteral(" failed again"));
                // Stores the count read before the send plus one. A text kept for a key leaves no
                // count, so that waiting for its peer doesn't use up its attempts.
                if (!keptForKey) retryAttempts_.insert(id, n + 1);
            }
        } catch (...) {
            // The send may have ended in an error because the service went away, so alive is
            // tested here too before the count is written.
            if (alive.expired()) co_return;
            Logger::error(QStringLiteral("❌ MessageRetryService: Error retrying message ") + id + QStringLiteral(": ") +
                          core::currentExceptionText());
            if (!keptForKey) retryAttempts_.insert(id, n + 1);
        }
        // Spaces the sends by half a second. Skipped texts continue past it, so a long list of
        // waiting ones costs no time here.
        co_await core::sleep(kPauseAfterTextMs);
        if (alive.expired()) co_return;
    }
    // Also reached after a break, so the two numbers may cover just part of the list. Failed
    // resends, other accounts' rows and texts sent meanwhile are in neither.
    Logger::info(QStringLiteral("📤 MessageRetryService: Retry complete - %1 succeeded, %2 skipped").arg(successes).arg(skipped));
}

}  // namespace velm::chat
