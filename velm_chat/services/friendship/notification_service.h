#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The flags of a message notification.
struct MessageNotificationKind {
    bool isAnnouncement = false;
    bool isMention = false;
    bool isSystemMessage = false;
};

// Local notifications of incoming messages (one per message, one summary per
// conversation) and of social events, and the routing of a tap on one. The bookkeeping
// lives in the preferences, so a second process sees what this one showed. One instance
// per thread context and signed-in account: the shell drops it on sign-out.
class NotificationService {
public:
    using MessageTapHandler = std::function<void(QString conversationId, QString senderId, QString senderName,
                                                 std::optional<QString> scrollToMessageId)>;
    using SocialTapHandler = std::function<void(QString kind, QString actorId, std::optional<QString> conversationId)>;

    static NotificationService& instance();
    static void drop();
    // Installed by the shell; until then taps are stored and drained later.
    static MessageTapHandler& messageTapHandler();
    static SocialTapHandler& socialTapHandler();

    ~NotificationService();

    // Takes the facility's taps; a second run only logs.
    void initNotifications();
    bool initialized() const { return initialized_; }

    // The per-message notification id, none when nothing was shown.
    std::optional<int> showGroupedNotification(QString conversationId, QString body, QString messageId,
                                               QString senderId, QString senderName, MessageNotificationKind kind = {});
    bool clearNotificationsForConversation(QString conversationId);

    // A social event's data ("messageEvent", "actorName", "actorId", "groupName",
    // "conversationId", "createdAt") as a notification.
    void postSocialEvent(const QJsonObject& data);
    // False when skipped as a duplicate or not shown.
    bool showSocialNotification(QString body, QString key, QString payload, QString title);

    void handleNotificationTap(QString payload, std::optional<int> notificationId);
    // A stored message tap, routed 500 ms after.
    QCoro::Task<> checkPendingNavigation();
    void checkPendingSocialNavigation();

private:
    NotificationService() = default;
    void routeSocialTap(const QString& payload);
    void storePendingNavigation(const QString& conversationId, const QString& senderId, const QString& senderName,
                                const std::optional<QString>& scrollToMessageId);

    bool initialized_ = false;
    int activeListener_ = 0;
    std::unique_ptr<QObject> tapReceiver_;
};

// Which message a reaction's notification leads to, by notification id; kept 30 minutes.
namespace reaction_scroll_target {
void set(int notificationId, const QString& messageId);
std::optional<QString> consume(std::optional<int> notificationId);
}  // namespace reaction_scroll_target

}  // namespace velm::chat
