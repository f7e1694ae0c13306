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

// The banner of a group's active announcements above its messages: the newest first, a
// step to the next one, a tap that shows it in the chat, and, for admins only, a dismiss
// that clears its flag for everyone (the message stays in the chat).
class AnnouncementsBanner final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString position READ position NOTIFY changed)
    Q_PROPERTY(bool canDismiss READ canDismiss NOTIFY changed)

public:
    struct Hooks {
        // The banner's text of a stored content (mentions as names).
        std::function<QString(const std::optional<QString>& content)> shownText;
        std::function<bool()> isAdmin;
        std::function<void(const QString& messageId)> open;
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
    QString text() const;
    QString position() const;
    bool canDismiss() const { return visible() && hooks_.isAdmin && hooks_.isAdmin(); }
    std::optional<QString> currentId() const;

    Q_INVOKABLE void next();
    Q_INVOKABLE void open();
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void changed();

private:
    Hooks hooks_;
    std::optional<QString> following_;
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>> query_;
    void refilter();

    std::vector<chat::Message> stored_;
    std::vector<chat::Message> rows_;
    int index_ = 0;
    core::TimerHandle tick_;
};

// Clears the announcement flag through `dismiss` and says how it went, when the snack-bar
// host is still there.
QCoro::Task<> dismissAnnouncementAndTell(std::function<QCoro::Task<bool>(QString)> dismiss, QString messageId,
                                         QPointer<SnackBarHost> snacks);

}  // namespace velm::app
