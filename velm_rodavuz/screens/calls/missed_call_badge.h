#pragma once

#include "core/date_time.h"
#include "velm_chat/services/data/message_views.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace velm::app {

// Whether there are missed calls the signed-in user has not looked at, from the local call
// records and a remembered last-seen time. The home rail and the contacts screen's call
// history button show it as a dot.
class MissedCallBadge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasUnseen READ hasUnseen NOTIFY hasUnseenChanged)

public:
    // Kept per account: one account's seen time never hides another's missed calls.
    static QString lastSeenKey(const QString& userId) { return QStringLiteral("missed_call_badge_last_seen_at_") + userId; }

    using CurrentUser = std::function<std::optional<QString>()>;
    // The newest call records of the bound account; throws without a database.
    using Watch = std::function<chat::MessageListQuery()>;
    explicit MissedCallBadge(CurrentUser currentUser = {}, Watch watch = {}, QObject* parent = nullptr);

    // This thread's badge.
    static MissedCallBadge& instance();

    bool hasUnseen() const { return hasUnseen_; }
    // Follows the call records of whichever account's database is bound; once.
    void start();
    void markSeen();
    void markSeenForPeer(const QString& userId);

Q_SIGNALS:
    void hasUnseenChanged(bool hasUnseen);

private:
    void bind();
    void recount(const std::vector<chat::Message>& records);
    void persistSeenAt(const core::DateTime& seen);
    void setHasUnseen(bool on);
    std::optional<QString> user() const;

    CurrentUser currentUser_;
    Watch watch_;
    chat::MessageListQuery query_;
    std::optional<core::DateTime> lastSeen_;
    std::optional<core::DateTime> newestMissed_;
    QHash<QString, core::DateTime> newestPerCaller_;
    std::optional<QString> boundUser_;
    bool hasUnseen_ = false;
    bool started_ = false;
};

}  // namespace velm::app
