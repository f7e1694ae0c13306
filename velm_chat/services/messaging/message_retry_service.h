#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class MessageService;

// Sends again, without the user's help, what the send pipelines left behind: a pass retires
// outbox rows too old to send by themselves, resends failed texts one by one with a growing
// pause per message, then re-kicks media stuck in "sending". Attempt counts live in memory
// only; a success forgets its count.
class MessageRetryService {
public:
    static constexpr int kMaxAttempts = 5;
    static constexpr qint64 kMaxPauseMs = 300000;
    static constexpr qint64 kAfterTextMs = 500;

    // (content, conversation id, the row's own id) -> whether the resend went out.
    using SendText = std::function<QCoro::Task<bool>(QString content, QString conversationId, QString messageId)>;

    static MessageRetryService& instance();

    // Binds the signed-in user's message service; a later call replaces it, counts stay.
    void initialize(std::shared_ptr<MessageService> service);
    void initialize(SendText sendText);
    // One pass; every failure after the connectivity test is logged and swallowed.
    QCoro::Task<> processFailedMessagesOnReconnect();

    int attemptsFor(const QString& messageId) const { return attempts_.value(messageId); }
    // The pause before a resend that has failed this many times.
    static qint64 pauseBeforeMs(int attempts);
    // Tests: back to the state of a fresh process.
    void resetForTesting();

private:
    // False when no failed text waited (the pass then ends without the media step).
    QCoro::Task<bool> resendFailedTexts();
    void retryStuckSendingMedia();

    SendText sendText_;
    bool initialized_ = false;
    bool processing_ = false;
    QHash<QString, int> attempts_;
};

}  // namespace velm::chat
