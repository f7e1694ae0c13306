#include "core/thread_context.h"

#include <QCoreApplication>
#include <QThread>

namespace velm::core {

QString ThreadContext::debugName() {
    QThread* t = QThread::currentThread();
    return t ? t->objectName() : QString();
}

bool ThreadContext::isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

namespace {
// Trivially destructible, so it still answers while the thread's other values are destroyed.
thread_local std::uint64_t drops = 0;

struct Slots {
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
    ~Slots() { ++drops; }
};
}  // namespace

std::unordered_map<std::type_index, std::shared_ptr<void>>& ThreadContext::storage() {
    thread_local Slots slots;
    return slots.values;
}

std::uint64_t ThreadContext::generation() { return drops; }

void ThreadContext::dropped() { ++drops; }

}  // namespace velm::core
