#include "velm_chat/services/messaging/message_retry_service.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/connectivity.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/database_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>

namespace velm::chat {

namespace {

const QString kTag = QStringLiteral("📤 MessageRetryService: ");

// A platform that cannot answer counts as online: the send itself will tell.
bool offline() {
    try {
        return platform::Connectivity::instance().current().contains(QStringLiteral("none"));
    } catch (...) {
        return false;
    }
}

// The same account's session as when the pass began.
bool sameSession(const std::shared_ptr<ChatSession>& started) {
    const std::shared_ptr<ChatSession> now = ChatSession::current();
    return started && now == started;
}

}  // namespace

MessageRetryService& MessageRetryService::instance() {
    static MessageRetryService service;
    return service;
}

void MessageRetryService::initialize(std::shared_ptr<MessageService> service) {
    if (!service) return;
    initialize([service](QString content, QString conversationId, QString messageId) -> QCoro::Task<bool> {
        MessageService::SendOptions options;
        options.providedMessageId = messageId;
        return service->sendMessage(std::move(content), std::move(conversationId), std::move(options));
    });
}

void MessageRetryService::initialize(SendText sendText) {
    sendText_ = std::move(sendText);
    initialized_ = bool(sendText_);
    Logger::info(kTag + QStringLiteral("Initialized"));
}

void MessageRetryService::resetForTesting() {
    sendText_ = {};
    initialized_ = false;
    processing_ = false;
    attempts_.clear();
}

qint64 MessageRetryService::pauseBeforeMs(int attempts) {
    if (attempts <= 0) return 0;
    return std::min<qint64>(kMaxPauseMs, 2000LL << std::min(attempts, 20));
}

QCoro::Task<> MessageRetryService::processFailedMessagesOnReconnect() {
    if (!initialized_ || !sendText_) {
        Logger::warning(kTag + QStringLiteral("Not initialized, skipping retry"));
        co_return;
    }
    if (processing_) {
        Logger::info(kTag + QStringLiteral("Already processing, skipping"));
        co_return;
    }
    if (offline()) {
        Logger::info(kTag + QStringLiteral("Still offline, skipping retry"));
        co_return;
    }
    processing_ = true;
    bool hadFailedTexts = true;
    try {
        hadFailedTexts = co_await resendFailedTexts();
    } catch (...) {
        Logger::error(QStringLiteral("❌ MessageRetryService: Error processing failed messages: ") +
                      core::currentExceptionText());
    }
    processing_ = false;
    if (hadFailedTexts) retryStuckSendingMedia();
}

QCoro::Task<bool> MessageRetryService::resendFailedTexts() {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    DatabaseService& db = DatabaseService::instance();
    db.retireStaleOutboxMessages();
    Logger::info(kTag + QStringLiteral("Processing failed text messages..."));
    const std::vector<Message> failed = db.getFailedTextMessages();
    if (failed.empty()) {
        Logger::info(kTag + QStringLiteral("No failed messages to retry"));
        co_return false;
    }
    Logger::info(kTag + QStringLiteral("Found ") + QString::number(failed.size()) + QStringLiteral(" failed messages to retry"));
    int succeeded = 0;
    int skipped = 0;
    const SendText send = sendText_;
    for (const Message& m : failed) {
        const int n = attempts_.value(m.id);
        if (n >= kMaxAttempts) {
            Logger::warning(kTag + QStringLiteral("Message ") + m.id + QStringLiteral(" exceeded max retries (") +
                            QString::number(n) + QStringLiteral("), skipping"));
            ++skipped;
            continue;
        }
        if (n > 0) {
            const qint64 pause = pauseBeforeMs(n);
            Logger::info(kTag + QStringLiteral("Waiting ") + QString::number(pause / 1000) + QStringLiteral("s before retry (attempt ") +
                         QString::number(n + 1) + QLatin1Char(')'));
            co_await core::sleep(pause);
        }
        if (offline()) {
            Logger::info(kTag + QStringLiteral("Lost connectivity, stopping retry loop"));
            break;
        }
        // Another account's database now: its rows are not this pass's to send.
        if (!sameSession(session)) break;
        Logger::info(kTag + QStringLiteral("Retrying message ") + m.id + QStringLiteral(" (attempt ") + QString::number(n + 1) +
                     QLatin1Char(')'));
        bool sent = false;
        try {
            // The GCC 12 workaround: the awaited call's arguments are named locals.
            const QString content = m.content.value_or(QString());
            QCoro::Task<bool> resend = send(content, m.conversationId, m.id);
            sent = co_await std::move(resend);
            if (sent) {
                Logger::info(QStringLiteral("✅ MessageRetryService: Message ") + m.id + QStringLiteral(" sent successfully"));
            } else {
                Logger::warning(QStringLiteral("❌ MessageRetryService: Message ") + m.id + QStringLiteral(" failed again"));
            }
        } catch (...) {
            Logger::error(QStringLiteral("❌ MessageRetryService: Error retrying message ") + m.id + QStringLiteral(": ") +
                          core::currentExceptionText());
        }
        if (sent) {
            attempts_.remove(m.id);
            ++succeeded;
        } else {
            attempts_.insert(m.id, n + 1);
        }
        co_await core::sleep(kAfterTextMs);
    }
    Logger::info(kTag + QStringLiteral("Retry complete - ") + QString::number(succeeded) + QStringLiteral(" succeeded, ") +
                 QString::number(skipped) + QStringLiteral(" skipped"));
    co_return true;
}

void MessageRetryService::retryStuckSendingMedia() {
    if (!initialized_ || offline()) return;
    const std::vector<Message> stuck = DatabaseService::instance().getStuckSendingMessages();
    if (stuck.empty()) return;
    // No media sends in this program yet: the rows wait for the user's own resend.
    static const bool told = [] {
        Logger::info(QStringLiteral("MESSAGE_RETRY: the re-kick of stuck media: not available in this program"));
        return true;
    }();
    Q_UNUSED(told);
}

}  // namespace velm::chat
