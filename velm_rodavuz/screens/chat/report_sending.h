#pragma once

#include "velm_rodavuz/screens/chat/chat_safety_services.h"

#include <QString>

#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class MessagingFacade;
}

namespace velm::app::report_sending {

// A failure a report names itself; the user reads it as "Exception: " + its text.
struct ReportFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const QString& text);
// The text of the exception being handled (call inside a catch).
QString failureText();

// The façade once it exists: read, and read again after half a second, three reads in all;
// still none fails with missingText.
QCoro::Task<std::shared_ptr<chat::MessagingFacade>> waitForMessaging(ChatSafetyServices services, QString missingText);

// The report text to the support account; a refused send fails with the façade's reason.
QCoro::Task<> sendToSupport(std::shared_ptr<chat::MessagingFacade> messaging, QString text, QString supportId);

}  // namespace velm::app::report_sending
