#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <optional>

namespace velm::app {

class Navigator;

// The state of one shared user's "Start chat": busy from the tap until the lookup fails or
// finds nobody, or until the screen it opened is closed; and the lookup's answer, which
// later taps reuse instead of asking the server again.
class SharedUserButtonState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    struct Found {
        QString userId;
        QString displayName;  // the profile's, else the share's name
        bool isFriend = false;
    };

    using QObject::QObject;
    ~SharedUserButtonState() override;

    bool busy() const { return busy_; }
    void setBusy(bool busy);
    const std::optional<Found>& found() const { return found_; }
    void setFound(Found found) { found_ = std::move(found); }
    // Stays busy while the route with this handle is on the navigator's stack.
    void busyUntilClosed(Navigator& navigator, int handle);

Q_SIGNALS:
    void changed();

private:
    bool busy_ = false;
    std::optional<Found> found_;
    QMetaObject::Connection closeWatch_;
};

}  // namespace velm::app
