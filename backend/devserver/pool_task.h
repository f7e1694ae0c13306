#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include <type_traits>
#include <utility>

namespace velm::devserver {

// Runs work on the pool and hands its answer to done on the context's thread. The context
// must outlive the pool's tasks (it waits for the pool when it goes); an answer that arrives
// while it goes is dropped with its other posted events. (QFuture::then with a context runs
// its continuation twice on Qt 6.4 when the task ends just as the continuation is attached,
// the second time over a promise already moved away: the server died in a null read.)
template <typename Work, typename Done>
void runThenPost(QThreadPool& pool, QObject* context, Work work, Done done) {
    pool.start([context, work = std::move(work), done = std::move(done)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            QMetaObject::invokeMethod(context, std::move(done), Qt::QueuedConnection);
        } else {
            auto answer = work();
            QMetaObject::invokeMethod(
                context, [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); },
                Qt::QueuedConnection);
        }
    });
}

}  // namespace velm::devserver
