#include "velm_rodavuz/screens/chat/report_sending.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/services/messaging/messaging_facade.h"

namespace velm::app::report_sending {

namespace {
constexpr int kMessagingReads = 3;
constexpr qint64 kMessagingWaitMs = 500;
}  // namespace

void fail(const QString& text) { throw ReportFailure(text.toStdString()); }

QString failureText() {
    try {
        throw;
    } catch (const ReportFailure& e) {
        return QStringLiteral("Exception: ") + QString::fromStdString(e.what());
    } catch (...) {
        return core::currentExceptionText();
    }
}

QCoro::Task<std::shared_ptr<chat::MessagingFacade>> waitForMessaging(ChatSafetyServices services, QString missingText) {
    for (int read = 1; read <= kMessagingReads; ++read) {
        std::shared_ptr<chat::MessagingFacade> messaging = services.messaging ? services.messaging() : nullptr;
        if (messaging) co_return messaging;
        if (read < kMessagingReads) co_await core::sleep(kMessagingWaitMs);
    }
    fail(missingText);
}

QCoro::Task<> sendToSupport(std::shared_ptr<chat::MessagingFacade> messaging, QString text, QString supportId) {
    const chat::MessageResult result = co_await messaging->sendTextMessage(std::move(text), std::move(supportId));
    if (!result.success) fail(result.error.value_or(QStringLiteral("Failed to send report")));
}

}  // namespace velm::app::report_sending
