/*
 * Runs push handling on one dedicated thread, created by the first delivered push. Calls from
 * outside are posted as queued events to a QObject living on that thread, so set-up, pushes and
 * the final release begin there in the order posted. Handlers are coroutines, so a later push can
 * begin while an earlier one is suspended. The destructor posts the release and blocks until the
 * thread has quit.
 */
#include "velm_chat/services/background/background_push_context.h"

#include "core/async.h"
#include "supabase/supabase_client.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/background/background_services.h"
#include "velm_chat/services/background/push_message_handler.h"
#include "velm_chat/services/background/push_source.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_chat/utils/log_store.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace velm::chat {

namespace {

const QString kLabel = QStringLiteral("bg");

QCoro::Task<> runHandler(PushMessage message, std::shared_ptr<const BackgroundServices> services,
                         std::shared_ptr<std::atomic<int>> handled) {
    co_await push_message_handler::velmChatFirebaseHandler(std::move(message), std::move(services));
    // Reached only when the handler ends without throwing. The counter is shared, so it can be
    // raised without touching the context object.
    ++*handled;
}

// The facilities the services set up on this thread, held until the context ends.
std::shared_ptr<void>& contextFacilities() {
    // One slot per thread: set-up and release must both run on the push thread to reach the same
    // facilities.
    thread_local std::shared_ptr<void> held;
    return held;
}

// What the context holds of its account goes with it.
QCoro::Task<> releaseContext(QThread* thread) {
    co_await ChatSession::uninstall();
    NotificationService::drop();
    supabase::SupabaseClient::dispose();
    co_await LogStore::flush();
    contextFacilities().reset();
    // Comes last because the awaits above need this thread's event loop to resume.
    thread->quit();
}

}  // namespace

BackgroundPushContext::BackgroundPushContext(std::shared_ptr<BackgroundServices> services)
    : services_(std::move(services)) {}

BackgroundPushContext::~BackgroundPushContext() {
    if (!thread_) return;
    QThread* thread = thread_;
    QMetaObject::invokeMethod(receiver_, [thread] { core::start(releaseContext(thread), QStringLiteral("bg release")); },
                              Qt::QueuedConnection);
    thread->wait();
    // The receiver lives on the other thread and may be deleted from here only because that thread
    // has ended.
    delete receiver_;
    delete thread;
}

void BackgroundPushContext::attach(PushSource& source) {
    source.setBackgroundMessageHandler([this](PushMessage message) { deliver(std::move(message)); });
}

void BackgroundPushContext::ensureStarted() {
    // Two first pushes arriving on different threads must not create two threads.
    std::lock_guard lock(startMutex_);
    if (thread_) return;
    auto* thread = new QThread;
    thread->setObjectName(kLabel);
    receiver_ = new QObject;
    receiver_->moveToThread(thread);
    thread->start();
    thread_ = thread;
    std::shared_ptr<const BackgroundServices> services = services_;
    // Posted before the first push can be, so the facilities are in place when its handler starts.
    QMetaObject::invokeMethod(
        receiver_,
        [services] {
            LogStore::setIsolateLabel(kLabel);
            if (services->setUpContext) contextFacilities() = services->setUpContext();
        },
        Qt::QueuedConnection);
}

void BackgroundPushContext::deliver(PushMessage message) {
    ensureStarted();
    std::shared_ptr<const BackgroundServices> services = services_;
    auto handled = handled_;
    QMetaObject::invokeMethod(
        receiver_,
        [message = std::move(message), services, handled]() mutable {
            LogStore::setIsolateLabel(kLabel);
            core::start(runHandler(std::move(message), services, handled), QStringLiteral("push handler"));
        },
        Qt::QueuedConnection);
}

}  // namespace velm::chat
