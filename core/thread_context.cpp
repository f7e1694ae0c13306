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

std::unordered_map<std::type_index, std::shared_ptr<void>>& ThreadContext::storage() {
    thread_local std::unordered_map<std::type_index, std::shared_ptr<void>> slots;
    return slots;
}

}  // namespace velm::core
