/*
 * Turns the application's quit event into a signal; returning true from the filter keeps
 * QCoreApplication from handling the event, so the event loop goes on.
 */
#include "platform/quit_requests.h"

#include <QCoreApplication>
#include <QEvent>

namespace velm::platform {

QuitRequests::QuitRequests(QObject* parent) : QObject(parent) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool QuitRequests::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) return false;
    Q_EMIT requested();
    return true;
}

}  // namespace velm::platform
