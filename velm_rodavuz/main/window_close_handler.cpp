#include "velm_rodavuz/main/window_close_handler.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/messaging_providers.h"
#include "velm_chat/utils/log_store.h"
#include "velm_rodavuz/school/app_database.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

WindowCloseHandler::WindowCloseHandler(Shutdown shutdown, Exit exit)
    : shutdown_(std::move(shutdown)), exit_(std::move(exit)) {}

QCoro::Task<> WindowCloseHandler::onWindowClose() {
    if (isClosing_) co_return;
    isClosing_ = true;
    // Copies: the handler may not outlive the exit, and the race must not touch it after.
    Exit exit = exit_;
    try {
        QCoro::Task<> steps = shutdown_();
        co_await core::withTimeout(std::move(steps), kShutdownLimitMs);
    } catch (...) {
        // The time limit or a failure of the race: the exit goes ahead either way.
    }
    exit(0);
}

QCoro::Task<> WindowCloseHandler::onExitRequest() {
    if (isClosing_) co_return;
    isClosing_ = true;
    Exit exit = exit_;
    QString failure;
    try {
        QCoro::Task<> steps = shutdown_();
        co_await core::withTimeout(std::move(steps), kShutdownLimitMs);
    } catch (const core::TimeoutError&) {
        // The time limit won the race: the exit goes ahead as after a clean close.
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure.isEmpty()) {
        Logger::info(QStringLiteral("EXIT: databases closed cleanly"));
    } else {
        Logger::warning(QStringLiteral("EXIT: database close failed (") + failure + QStringLiteral(") — exiting anyway"));
    }
    // The line above is the last the log store takes: written before the process ends.
    try {
        QCoro::Task<> flushing = chat::LogStore::flush();
        co_await core::withTimeout(std::move(flushing), kShutdownLimitMs);
    } catch (...) {
    }
    exit(0);
}

namespace {
template <typename Step>
QCoro::Task<> ignoringFailure(Step step) {
    try {
        co_await step();
    } catch (...) {
    }
}
}  // namespace

QCoro::Task<> gracefulShutdown() {
    // A school database never opened stays uncreated.
    auto closeSchool = []() -> QCoro::Task<> {
        AppDatabase::instance().close();
        co_return;
    };
    co_await ignoringFailure(closeSchool);
    auto disposeMessaging = []() { return chat::disposeGlobalMessagingService(); };
    co_await ignoringFailure(disposeMessaging);
    auto uninstall = []() { return chat::ChatSession::uninstall(); };
    co_await ignoringFailure(uninstall);
    // The reading position waits a moment for its write: it is written now.
    platform::Preferences::instance().flush();
    auto flush = []() { return chat::LogStore::flush(); };
    co_await ignoringFailure(flush);
}

}  // namespace velm::app
