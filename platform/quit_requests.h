#pragma once

#include <QObject>

namespace velm::platform {

// The requests to end the program that reach it as Qt's quit event: the desktop session
// telling its clients to die at its end, the platform's own termination. Left alone, the
// event ends the event loop at once and cuts a shut-down that is under way short; here it is
// taken and `requested` emitted instead, and the shut-down ends the loop when it is done.
class QuitRequests : public QObject {
    Q_OBJECT
public:
    // Watches the application's events for as long as it lives.
    explicit QuitRequests(QObject* parent = nullptr);

Q_SIGNALS:
    void requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace velm::platform
