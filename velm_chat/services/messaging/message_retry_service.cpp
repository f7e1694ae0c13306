#include "velm_chat/services/messaging/message_retry_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/network/network_health.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

namespace {

QCoro::Task<bool> resendThrough(std::weak_ptr<MessageService> weak, QString content, QString conversationId,
                                MessageService::SendOptions options) {
    const std::shared_ptr<MessageService> service = weak.lock();
    if (!service) throw std::runtime_error("the message service is gone");
    auto sending = service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
    const bool sent = co_await std::move(sending);
    co_return sent;
}

// The list was read before the pauses: a row the user sent meanwhile is not sent twice.
bool stillFailed(DatabaseService& data, const QString& messageId) {
    const std::optional<Message> now = data.getMessageById(messageId);
    return now && now->status == u"failed";
}

}  // namespace

MessageRetryService& MessageRetryService::instance() {
    static MessageRetryService service(DatabaseService::instance());
    return service;
}

MessageRetryService::MessageRetryService(DatabaseService& data, std::function<bool()> online)
    : data_(data), online_(std::move(online)) {}

void MessageRetryService::initialize(std::shared_ptr<MessageService> service) {
    const std::weak_ptr<MessageService> weak = service;
    resend_ = [weak](QString content, QString conversationId, MessageService::SendOptions options) {
        return resendThrough(weak, std::move(content), std::move(conversationId), std::move(options));
    };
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

void MessageRetryService::initialize(Resend resend) {
    resend_ = std::move(resend);
    bound_ = {};
    isInitialized_ = true;
    Logger::info(QStringLiteral("📤 MessageRetryService: Initialized"));
}

MessageService::SendOptions MessageRetryService::resendOptionsOf(const Message& message) {
    MessageService::SendOptions options;
    options.messageType = message.type;
    options.providedMessageId = message.id;
    options.replyToMessageId = message.replyToMessageId;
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
    if (attempts <= 0) return 0;
    if (attempts >= 18) return kMaxPauseMs;
    return std::min<qint64>(2000LL << attempts, kMaxPauseMs);
}

void MessageRetryService::passAfterStuckTime() {
    const std::weak_ptr<bool> alive = alive_;
    stuckPass_ = core::clock().singleShot(kStuckAfterMs + 1000, [this, alive] {
        if (!alive.expired()) core::start(processFailedMessagesOnReconnect(), QStringLiteral("message retry of a deferred send"));
    });
}

bool MessageRetryService::online() const { return online_ ? online_() : NetworkHealth::hasTransport(); }

QCoro::Task<> MessageRetryService::processFailedMessagesOnReconnect() {
    if (!isInitialized_ || !resend_ || (bound_ && !bound_())) {
        Logger::warning(QStringLiteral("📤 MessageRetryService: Not initialized, skipping retry"));
        co_return;
    }
    if (isProcessing_) {
        Logger::info(QStringLiteral("📤 MessageRetryService: Already processing, skipping"));
        co_return;
    }
    if (!online()) {
        Logger::info(QStringLiteral("📤 MessageRetryService: Still offline, skipping retry"));
        co_return;
    }
    isProcessing_ = true;
    try {
        auto resending = resendFailedTexts();
        co_await std::move(resending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ MessageRetryService: Error processing failed messages: ") +
                      core::currentExceptionText());
    }
    isProcessing_ = false;
}

QCoro::Task<> MessageRetryService::resendFailedTexts() {
    // The pass belongs to the account signed in when it started.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session) co_return;
    data_.retireStaleOutboxMessages();
    data_.failStuckSendingMessages();
    Logger::info(QStringLiteral("📤 MessageRetryService: Processing failed text messages..."));
    const std::vector<Message> failed = data_.getFailedTextMessages();
    if (failed.empty()) {
        Logger::info(QStringLiteral("📤 MessageRetryService: No failed messages to retry"));
        co_return;
    }
    Logger::info(QStringLiteral("📤 MessageRetryService: Found %1 failed messages to retry").arg(failed.size()));
    int successes = 0;
    int skipped = 0;
    const QString account = session->account().owner();
    for (const Message& message : failed) {
        const QString id = message.id;
        // Only the signed-in account's own texts are sent under its name.
        if (message.senderId != account) continue;
        const int n = attemptsOf(id);
        if (n >= kMaxAttempts) {
            Logger::warning(QStringLiteral("📤 MessageRetryService: Message ") + id +
                            QStringLiteral(" exceeded max retries (%1), skipping").arg(n));
            ++skipped;
            continue;
        }
        if (n > 0) {
            const qint64 pause = pauseBeforeAttemptMs(n);
            Logger::info(QStringLiteral("📤 MessageRetryService: Waiting %1s before retry (attempt %2)")
                             .arg(pause / 1000)
                             .arg(n + 1));
            co_await core::sleep(pause);
        }
        if (ChatSession::current() != session || (bound_ && !bound_())) {
            Logger::info(QStringLiteral("📤 MessageRetryService: the account changed, stopping retry loop"));
            break;
        }
        if (!online()) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Lost connectivity, stopping retry loop"));
            break;
        }
        if (!stillFailed(data_, id)) {
            Logger::info(QStringLiteral("📤 MessageRetryService: Message ") + id +
                         QStringLiteral(" was sent again meanwhile, skipping"));
            continue;
        }
        Logger::info(QStringLiteral("📤 MessageRetryService: Retrying message ") + id +
                     QStringLiteral(" (attempt %1)").arg(n + 1));
        try {
            auto sending = resend_(message.content.value_or(QString()), message.conversationId, resendOptionsOf(message));
            const bool sent = co_await std::move(sending);
            if (sent) {
                Logger::info(QStringLiteral("✅ MessageRetryService: Message ") + id + QStringLiteral(" sent successfully"));
                retryAttempts_.remove(id);
                ++successes;
            } else {
                Logger::warning(QStringLiteral("❌ MessageRetryService: Message ") + id + QStringLiteral(" failed again"));
                retryAttempts_.insert(id, n + 1);
            }
        } catch (...) {
            Logger::error(QStringLiteral("❌ MessageRetryService: Error retrying message ") + id + QStringLiteral(": ") +
                          core::currentExceptionText());
            retryAttempts_.insert(id, n + 1);
        }
        co_await core::sleep(kPauseAfterTextMs);
    }
    Logger::info(QStringLiteral("📤 MessageRetryService: Retry complete - %1 succeeded, %2 skipped").arg(successes).arg(skipped));
}

}  // namespace velm::chat
