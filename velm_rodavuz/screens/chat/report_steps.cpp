#include "velm_rodavuz/screens/chat/report_steps.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_chat/services/messaging/send_failure_reason.h"

#include <stdexcept>

namespace velm::app::report_steps {

namespace {

constexpr int kMessagingReads = 3;
constexpr qint64 kMessagingWaitMs = 500;

struct ReportFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ReportKept : std::runtime_error {
    ReportKept() : std::runtime_error(kReportKept) {}
};

}  // namespace

void fail(const QString& reason) { throw ReportFailure(reason.toStdString()); }

QString failureText() {
    try {
        throw;
    } catch (const ReportFailure& e) {
        return QStringLiteral("Exception: ") + QString::fromStdString(e.what());
    } catch (const ReportKept&) {
        return QString::fromUtf8(kReportKept);
    } catch (...) {
        return core::currentExceptionText();
    }
}

QString failureSnack(const QString& failure) {
    if (failure == QString::fromUtf8(kReportKept)) return failure;
    return QStringLiteral("Failed to submit report: ") + failure;
}

QCoro::Task<std::shared_ptr<chat::MessagingFacade>> waitForMessaging(
    std::shared_ptr<chat::ChatSession> startedUnder, std::function<std::shared_ptr<chat::MessagingFacade>()> messaging,
    QString missing) {
    for (int read = 1; read <= kMessagingReads; ++read) {
        chat::ChatSession::requireStillCurrent(startedUnder);
        std::shared_ptr<chat::MessagingFacade> facade = messaging ? messaging() : nullptr;
        if (facade) co_return facade;
        if (read < kMessagingReads) co_await core::sleep(kMessagingWaitMs);
    }
    fail(missing);
}

QCoro::Task<> sendToSupport(std::shared_ptr<chat::ChatSession> startedUnder,
                            std::shared_ptr<chat::MessagingFacade> messaging, QString text, QString supportId) {
    chat::ChatSession::requireStillCurrent(startedUnder);
    const chat::MessageResult result = co_await messaging->sendTextMessage(std::move(text), std::move(supportId));
    if (result.success) co_return;
    const QString error = result.error.value_or(QString());
    if (error == QString::fromUtf8(chat::send_failure_reason::kPeerWithoutKey)) throw ReportKept();
    fail(error.isEmpty() ? QStringLiteral("Failed to send report") : error);
}

}  // namespace velm::app::report_steps
