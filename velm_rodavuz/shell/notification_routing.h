#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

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
};

// The root state's handlers of taps on message and social notifications: a message opens
// its conversation, a social event the contacts screen. Installed into the notification
// service for as long as it lives.
class NotificationRouting {
public:
    explicit NotificationRouting(NotificationRoutingHost host);
    ~NotificationRouting();

    void install();
    QCoro::Task<> handleNotificationTap(QString conversationId, QString senderId, QString senderName,
                                        std::optional<QString> scrollToMessageId);
    QCoro::Task<> handleSocialNotificationTap(QString kind, QString actorId, std::optional<QString> conversationId);

    // How long a tap waits for the window to settle before it navigates.
    static constexpr qint64 kSettleMs = 300;

private:
    NotificationRoutingHost host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::app
