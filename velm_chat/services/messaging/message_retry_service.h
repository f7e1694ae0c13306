#pragma once

#include "core/clock.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
struct Message;

// Sends again, without the user's help, what the send pipeline left behind: a pass retires
// outbox rows older than 10 days, turns rows stuck in "sending" for over 45 s into "failed",
// and resends the failed texts one by one through the signed-in user's message service, with
// a growing pause per message. Process-wide, main thread only.
class MessageRetryService {
public:
    // Sends the text again under its own id (in options); true when it is on the server.
    using Resend =
        std::function<QCoro::Task<bool>(QString content, QString conversationId, MessageService::SendOptions options)>;

    static constexpr int kMaxAttempts = 5;
    static constexpr qint64 kPauseAfterTextMs = 500;
    static constexpr qint64 kMaxPauseMs = 300000;
    static constexpr qint64 kStuckAfterMs = 45000;

    static MessageRetryService& instance();

    // online: whether the device has a network transport; none: the network health's answer.
    explicit MessageRetryService(DatabaseService& data, std::function<bool()> online = {});

    // Binds the signed-in user's service (held weakly: a pass after it is gone does nothing).
    void initialize(std::shared_ptr<MessageService> service);
    // Binds a resend of its own (tests).
    void initialize(Resend resend);

    // One pass; every error is logged and swallowed.
    QCoro::Task<> processFailedMessagesOnReconnect();
    // A pass once a row left in "sending" now counts as stuck (the stuck time after the
    // latest call); the bound service calls it when it defers a send.
    void passAfterStuckTime();

    // The pause before a resend of a message with that many failed resends: none for 0, then
    // 2 s times 2 to the power n, at most 300 s.
    static qint64 pauseBeforeAttemptMs(int attempts);
    int attemptsOf(const QString& messageId) const { return retryAttempts_.value(messageId, 0); }
    // The send of a stored row again as its bubble shows it: its own id, its reply link,
    // forward data and announcement flag.
    static MessageService::SendOptions resendOptionsOf(const Message& message);

private:
    QCoro::Task<> resendFailedTexts();
    bool online() const;

    DatabaseService& data_;
    std::function<bool()> online_;
    Resend resend_;
    std::function<bool()> bound_;
    bool isProcessing_ = false;
    bool isInitialized_ = false;
    QHash<QString, int> retryAttempts_;
    core::TimerHandle stuckPass_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
