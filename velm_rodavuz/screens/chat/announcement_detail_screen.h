#pragma once

#include "core/clock.h"
#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/screen_scope.h"

#include <QObject>
#include <QString>
#include <QVariantList>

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

class DialogService;

// Where the pager's pages come from and what it may do.
struct AnnouncementDetailServices {
    // The group's flagged, undeleted messages, newest first, live; throws without a session.
    std::function<std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>>(const QString& conversationId)> watch;
    // The sender's label from the local user row; none without a row or a usable name.
    std::function<std::optional<QString>(const QString& userId)> senderLabel;
};
AnnouncementDetailServices withDefaultAnnouncements(AnnouncementDetailServices services);

// The group's active announcements (of the last 24 hours), one per page, newest first:
// swiped or picked with the segments, each with "Go to message", and for an admin a
// dismiss that clears the announcement for everyone after a confirmation.
class AnnouncementDetailScreen final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int currentIndex READ currentIndex WRITE setCurrentIndex NOTIFY indexChanged)
    // "Announcement" with at most one page; empty while the segments stand in its place.
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool showIndicator READ showIndicator NOTIFY changed)
    Q_PROPERTY(bool canDismiss READ canDismiss NOTIFY changed)
    // [{"id", "caption", "text", "rightToLeft"}] in page order.
    Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)

public:
    struct Input {
        QString conversationId;
        QString tappedId;
        std::function<void(const QString& messageId)> goToMessage;
        bool isAdmin = false;
        // Given to admins only.
        std::function<void(const chat::Message& announcement)> dismiss;
        // Closes the pager.
        std::function<void()> close;
        std::function<DialogService*()> dialogs;
        // The signed-in user: their own announcements are captioned "You".
        std::optional<QString> currentUserId;
    };

    explicit AnnouncementDetailScreen(Input input, AnnouncementDetailServices services = {}, QObject* parent = nullptr);
    ~AnnouncementDetailScreen() override;

    void start();
    // The stored announcements, newest first (tests set them without a database).
    void setAnnouncements(std::vector<chat::Message> rows);

    int count() const { return int(active_.size()); }
    int currentIndex() const { return index_; }
    void setCurrentIndex(int index);
    QString title() const { return showIndicator() ? QString() : QStringLiteral("Announcement"); }
    bool showIndicator() const { return active_.size() > 1; }
    bool canDismiss() const { return in_.isAdmin && bool(in_.dismiss) && !active_.empty(); }
    QVariantList pages() const;
    const std::vector<chat::Message>& active() const { return active_; }

    Q_INVOKABLE void goToMessage(int index);
    Q_INVOKABLE void confirmDismiss();
    QCoro::Task<> confirmDismissSteps();

    static QString formatPostedAt(const core::DateTime& createdAt);

Q_SIGNALS:
    void changed();
    // The page on show; apart from changed, so a swipe does not rebuild the pages.
    void indexChanged();

private:
    void filter();

    Input in_;
    AnnouncementDetailServices services_;
    ScreenScope screen_;
    std::shared_ptr<chat::LiveQuery<std::vector<chat::Message>>> query_;
    std::vector<chat::Message> stored_;
    std::vector<chat::Message> active_;
    bool placed_ = false;  // the first page was chosen
    int index_ = 0;
};

}  // namespace velm::app
