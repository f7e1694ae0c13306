#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::platform {
struct NotificationLaunchDetails;
}

namespace velm::app {

class Navigator;

// Where a notification tap leads in the running program.
struct NotificationRoutingHost {
    // None until the root view exists: a tap then is dropped.
    std::function<Navigator*()> navigator;
    std::function<bool()> desktopLayout;
    // Hands the desktop split view a conversation to show.
    std::function<void(const QVariantMap& selection)> selectInSplitView;
    // Brings the program's window to the front.
    std::function<void()> raiseWindow;
    // The open conversation's loaded messages, refreshed in place.
    std::function<QCoro::Task<>(QString chatId)> refreshOpenChat;
    // The conversation list read again (a tapped conversation's row may be new).
    std::function<void()> invalidateChatList;
    // Whether the signed-in home shows: the tap that started the program waits for it.
    std::function<bool()> homeShown;
};

// The root state's handlers of taps on message and social notifications: a message opens
// its conversation, a social event the contacts screen. Installed into the notification
// service for as long as it lives.
class NotificationRouting {
public:
    explicit NotificationRouting(NotificationRoutingHost host);
    ~NotificationRouting();

    void install();
    // Once at start: the handlers installed, then the tap that started the program routed
    // (once the signed-in home shows), or the taps stored before drained.
    QCoro::Task<> initNotificationHandling();
    // The signed-in home shows (again): a launch tap kept for it goes now.
    void homeAvailable();
    bool hasKeptLaunchTap() const { return bool(keptLaunchTap_); }
    QCoro::Task<> handleNotificationTap(QString conversationId, QString senderId, QString senderName,
                                        std::optional<QString> scrollToMessageId);
    QCoro::Task<> handleSocialNotificationTap(QString kind, QString actorId, std::optional<QString> conversationId);

    // How long a tap waits for the window to settle before it navigates.
    static constexpr qint64 kSettleMs = 300;
    // How long the tap that started the program waits before it is routed.
    static constexpr qint64 kLaunchTapDelayMs = 500;

private:
    QCoro::Task<> routeLaunch(platform::NotificationLaunchDetails details);
    // Runs the tap now when home shows, else keeps it for homeAvailable.
    void whenHomeShows(std::function<void()> tap);

    NotificationRoutingHost host_;
    std::function<void()> keptLaunchTap_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
