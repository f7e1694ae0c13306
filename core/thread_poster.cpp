#include "core/thread_poster.h"

#include "core/thread_context.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace velm::core {

namespace {
// Lives in its thread; a handle let go on another thread only asks for its deletion there.
void deleteInItsThread(QObject* o) {
    if (o->thread() == QThread::currentThread()) {
        delete o;
    } else {
        o->deleteLater();
    }
}

struct Receiver {
    std::shared_ptr<QObject> object{new QObject, deleteInItsThread};
};
}  // namespace

ThreadPoster ThreadPoster::current() { return ThreadPoster(ThreadContext::local<Receiver>().object); }

void ThreadPoster::post(std::function<void()> fn) const {
    QMetaObject::invokeMethod(receiver_.get(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace velm::core
