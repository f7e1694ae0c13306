#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "velm_chat/services/messaging/message_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class DatabaseService;
struct Message;

// Sends again, without the user's help, what the send pipeline left behind: a pass retires
// outbox rows older than 10 days, turns texts stuck in "sending" for over 45 s into "failed",
// resends the failed texts one by one through the signed-in user's message service, with a
// growing pause per message, then sends again the media whose upload stalled (never one
// whose send or upload still runs). Process-wide, main thread only.
class MessageRetryService {
public:
    // Sends the text again under its own id (in options); true when it is on the server.
    using Resend =
        std::function<QCoro::Task<bool>(QString content, QString conversationId, MessageService::SendOptions options)>;

    static constexpr int kMaxAttempts = 5;
    static constexpr qint64 kPauseAfterTextMs = 500;
    static constexpr qint64 kMaxPauseMs = 300000;
    static constexpr qint64 kStuckAfterMs = 45000;
    static constexpr qint64 kPauseAfterMediaMs = 250;

    // The media sends a stalled row goes out again through, under its own id (in options),
    // and whether a message's send or upload runs now.
    struct MediaResends {
        std::function<QCoro::Task<bool>(QString conversationId, std::chrono::microseconds duration, QString path,
                                        QList<double> waveform, MessageService::MediaMessageOptions options)>
            voice;
        std::function<QCoro::Task<bool>(std::optional<QString> caption, QString conversationId, QString path,
                                        MessageService::MediaMessageOptions options)>
            image;
        std::function<QCoro::Task<bool>(std::optional<QString> caption, QString conversationId, QString path,
                                        MessageService::MediaMessageOptions options)>
            video;
        std::function<QCoro::Task<bool>(std::optional<QString> caption, QString conversationId, QString fileName,
                                        QString path, QString mimeType, MessageService::MediaMessageOptions options)>
            document;
        // Whether a send of the message (any kind) or its upload runs now.
        using Live = std::function<bool(const QString& messageId)>;
        Live live;
    };

    // Whether a text can be sealed for the peer now (it has a published key).
    using KeyCheck = std::function<QCoro::Task<bool>(QString peerUserId)>;

    static MessageRetryService& instance();

    // online: whether the device has a network transport; none: the network health's answer.
    explicit MessageRetryService(DatabaseService& data, std::function<bool()> online = {});
    ~MessageRetryService();
    MessageRetryService(const MessageRetryService&) = delete;
    MessageRetryService& operator=(const MessageRetryService&) = delete;

    // Binds the signed-in user's service (held weakly: a pass after it is gone does nothing),
    // and follows its realtime rejoins, the backend's return and peers' keys found again.
    void initialize(std::shared_ptr<MessageService> service);
    // Binds a resend of its own (tests), media resends and a key check of its own.
    void initialize(Resend resend, MediaResends media = {}, KeyCheck peerCanReceive = {});

    // One pass; every error is logged and swallowed.
    QCoro::Task<> processFailedMessagesOnReconnect();
    // The connection came back (the backend answers again, realtime rejoined): what failed
    // while it was gone goes now. The pauses the failures of the outage earned are forgotten
    // with their counts, a pass waiting in one goes on at once, and a pass starts (or one
    // follows the running one).
    void connectionBack();
    // A peer's key was found again: the texts kept for it go in a pass.
    void peerKeyFound(const QString& peerUserId);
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

    // The last step of a pass: each own media row in "sending" past the stuck time whose
    // send and upload no longer run is sent again once through its kind's send.
    QCoro::Task<> retryStuckSendingMedia();

private:
    QCoro::Task<> resendFailedTexts();
    // Follows the backend's reachability and peers' keys found again (once).
    void follow();
    void resendAfterConnectionBack();
    // Waits ms, or less once connectionBack wakes it.
    QCoro::Task<> pause(qint64 ms);
    // A text kept until its peer has a key (a report to an account without one): the peer
    // it waits for, when this one still waits.
    QCoro::Task<std::optional<QString>> stillWaitsForKey(Message message);
    QCoro::Task<> resendStuckMedia(Message row);
    bool online() const;

    DatabaseService& data_;
    std::function<bool()> online_;
    Resend resend_;
    MediaResends media_;
    KeyCheck peerCanReceive_;
    // The wait of a pass's pause, completed early by connectionBack.
    std::shared_ptr<core::Completer<void>> pauseWake_;
    // Follows the backend's reachability, and the bound service's rejoins.
    std::unique_ptr<QObject> reachability_;
    int keyListener_ = 0;
    core::TimerHandle keyPass_;
    core::TimerHandle connectionBackPass_;
    bool isRekickingMedia_ = false;
    std::function<bool()> bound_;
    bool isProcessing_ = false;
    // A pass asked for while one ran: rows that failed after the running pass read its list
    // would otherwise wait for a trigger that may not come.
    bool askedWhileProcessing_ = false;
    bool isInitialized_ = false;
    // The accounts whose rows left in "sending" by an earlier run were swept.
    QSet<QString> sweptThisRun_;
    // The next sweep takes unheld rows of any age: the connection came back.
    bool sweepAnyAge_ = false;
    QHash<QString, int> retryAttempts_;
    core::TimerHandle stuckPass_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
