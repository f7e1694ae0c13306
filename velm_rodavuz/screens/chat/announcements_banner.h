#pragma once

#include "core/clock.h"
#include "velm_chat/database/tables/messages_table.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {
template <typename T>
class LiveQuery;
}

namespace velm::app {

class SnackBarHost;

// The strip of a group's active announcements above its messages: the newest one and how
// many more there are; a tap opens the announcement pager, and an admin's long press offers
// to dismiss it, which clears its flag for everyone (the message stays in the chat).
class AnnouncementsBanner final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    // "+" + the number of the others + " more", or empty for a single one.
    Q_PROPERTY(QString moreText READ moreText NOTIFY changed)
    Q_PROPERTY(bool canDismiss READ canDismiss NOTIFY changed)
    Q_PROPERTY(bool adminMenuOpen READ adminMenuOpen NOTIFY changed)

public:
    struct Hooks {
        std::function<bool()> isAdmin;
        std::function<void(const QString& messageId)> open;
        // Given only where the user may dismiss.
        std::function<void(const QString& messageId)> dismiss;
    };

    explicit AnnouncementsBanner(Hooks hooks, QObject* parent = nullptr);
    ~AnnouncementsBanner() override;

    // Follows the stored announcements of the group; none (or a direct chat) shows nothing.
    void follow(const std::optional<QString>& groupConversationId);
    // An announcement shows for this long after it was posted.
    static constexpr qint64 kActiveSeconds = 86400;
    static constexpr qint64 kRefilterMs = 60000;
    // The stored announcements, newest first (tests set them without a database); those
    // younger than a day show, and a minute's tick drops the ones that turned a day old.
    void setAnnouncements(std::vector<chat::Message> announcements);

    bool visible() const { return !rows_.empty(); }
    int count() const { return int(rows_.size()); }
    // The newest one's text, its mentions as "@everyone" and "@member"; "Announcement" when blank.
    QString text() const;
    QString moreText() const;
    bool canDismiss() const { return visible() && hooks_.dismiss && hooks_.isAdmin && hooks_.isAdmin(); }
    bool adminMenuOpen() const { return menuFor_.has_value(); }
    std::optional<QString> currentId() const;

    // A tap: the pager at the newest one.
    Q_INVOKABLE void open();
    // A long press: the admin's menu about the newest one; nothing for anyone else.
    Q_INVOKABLE void showAdminMenu();
    // The menu's "Dismiss announcement".
    Q_INVOKABLE void dismissFromMenu();
    // The menu closed without a choice.
    Q_INVOKABLE void closeAdminMenu();

Q_SIGNALS:
    void changed();

private:
    Hooks hooks_;
    std::optional<QString> following_;
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>> query_;
    void refilter();

    std::vector<chat::Message> stored_;
    std::vector<chat::Message> rows_;
    // The announcement the open admin menu is about.
    std::optional<QString> menuFor_;
    core::TimerHandle tick_;
};

// Clears the announcement flag through `dismiss` and says how it went, when the snack-bar
// host is still there.
QCoro::Task<> dismissAnnouncementAndTell(std::function<QCoro::Task<bool>(QString)> dismiss, QString messageId,
                                         QPointer<SnackBarHost> snacks);

}  // namespace velm::app
