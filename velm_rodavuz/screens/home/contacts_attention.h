#pragma once

#include <QObject>

namespace velm::app {

// Whether the Contacts button carries its dot: an incoming friend request, a pending group
// invitation or an unseen missed call. Follows the friendship cache's change counter.
class ContactsAttention : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool on READ on NOTIFY changed)

public:
    explicit ContactsAttention(QObject* parent = nullptr);

    bool on() const { return on_; }

Q_SIGNALS:
    void changed();

private:
    void refresh();

    bool on_ = false;
};

}  // namespace velm::app
