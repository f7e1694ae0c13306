#pragma once

#include <QObject>
#include <QPointer>

namespace velm::app {

class MissedCallBadge;

// Whether the Contacts button carries its dot: an incoming friend request, a pending group
// invitation or an unseen missed call. Follows the friendship cache's change counter and the
// missed-call badge.
class ContactsAttention : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool on READ on NOTIFY changed)

public:
    // Over this thread's missed-call badge.
    explicit ContactsAttention(QObject* parent = nullptr);
    explicit ContactsAttention(MissedCallBadge& missedCalls, QObject* parent = nullptr);

    bool on() const { return on_; }

Q_SIGNALS:
    void changed();

private:
    void refresh();

    QPointer<MissedCallBadge> missedCalls_;
    bool on_ = false;
};

}  // namespace velm::app
