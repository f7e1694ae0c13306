#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::chat {
class ChatSession;
class MessagingFacade;
}

// The steps a report to the support account shares wherever it starts: its own failures,
// the wait for the messaging façade and the send.
namespace velm::app::report_steps {

// Ends the report with a failure it names itself.
[[noreturn]] void fail(const QString& reason);
// The failure being handled as the snack bar names it: "Exception: " + a reason of fail(),
// kReportKept for a report kept until the support account can receive it, else the error's
// own text.
QString failureText();
// A report the support account cannot receive yet (it has no key): the text waits in the
// support chat and goes once the key exists, so the user is told so, not asked to retry.
inline constexpr char kReportKept[] =
    "Reports can't be delivered right now. Yours is kept and goes to Support as soon as it can.";
// The snack bar's text for a failure of failureText(): "Failed to submit report: " + it, or
// the kept report's sentence as it stands.
QString failureSnack(const QString& failure);
// The façade once it exists: read, and again after half a second, three reads in all;
// fails with `missing` when it never came. Each read and the send below first require the
// session the report started under (NoChatSession otherwise): a report of one account is
// never sent by the next.
QCoro::Task<std::shared_ptr<chat::MessagingFacade>> waitForMessaging(
    std::shared_ptr<chat::ChatSession> startedUnder, std::function<std::shared_ptr<chat::MessagingFacade>()> messaging,
    QString missing);
// One encrypted text to the support account; fails with the answer's error, or
// "Failed to send report" when it gives none, or as kept when the account has no key yet.
QCoro::Task<> sendToSupport(std::shared_ptr<chat::ChatSession> startedUnder,
                            std::shared_ptr<chat::MessagingFacade> messaging, QString text, QString supportId);

}  // namespace velm::app::report_steps
