// The options sheet's "Report": a reason and optional details, then the report as an
// ordinary encrypted text to the support account. The outcome is told in a snack bar.
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/chat/report_steps.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

const QString kReportAction = QStringLiteral("Report");
constexpr qint64 kReportWorkingMs = 30000;
constexpr qint64 kReportResultMs = 4000;
constexpr qint64 kReportReleaseMs = 300;

// Everything of one report after its dialog; answers the failure's text, none when it went.
QCoro::Task<std::optional<QString>> submitListReport(std::shared_ptr<chat::ChatSession> session,
                                                     ChatSafetyServices services, std::optional<QString> details,
                                                     QString reason, QString peerId, QString name) {
    using namespace report_steps;
    std::optional<QString> failure;
    try {
        const std::optional<ChatSafetyServices::Reporter> reporter = services.reporter();
        if (!reporter) fail(QStringLiteral("Not authenticated"));
        auto finding = services.supportUserId();
        const std::optional<QString> supportId = co_await std::move(finding);
        if (!supportId) fail(QStringLiteral("Support user not found"));
        const QString text =
            chat::ReportService::formatReportMessage(details, reason, peerId, name, reporter->name, reporter->username);
        auto waiting = waitForMessaging(session, services.messaging, QStringLiteral("Messaging service not available"));
        std::shared_ptr<chat::MessagingFacade> messaging = co_await std::move(waiting);
        auto sending = sendToSupport(session, messaging, text, *supportId);
        co_await std::move(sending);
    } catch (...) {
        failure = failureText();
    }
    co_return failure;
}

}  // namespace

void ChatListScreenState::reportFromOptions() {
    const std::optional<ChatOptions> chosen = takeOptions();
    if (!chosen || !chosen->peerId) return;
    core::start(reportSteps(QPointer<ChatListScreenState>(this), *chosen->peerId, chosen->name),
                QStringLiteral("report from list"));
}

QCoro::Task<> ChatListScreenState::reportSteps(QPointer<ChatListScreenState> self, QString peerId, QString name) {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    DialogService* dialogs = self->sources_.dialogs ? self->sources_.dialogs() : nullptr;
    if (!dialogs) co_return;
    if (!self->reportDialog_) self->reportDialog_ = std::make_unique<ReportDialog>();
    ReportDialog& choices = *self->reportDialog_;
    choices.reset(name);
    DialogRequest request;
    request.title = QStringLiteral("Report User");
    request.message = choices.question();
    request.actions = QStringList{QStringLiteral("Cancel"), kReportAction};
    request.kind = QStringLiteral("report");
    request.destructiveAction = kReportAction;
    request.content = &choices;
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || !self->screen_.alive()) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    if (answer == kReportAction && self->reportDialog_->canSend()) {
        const std::optional<QString> details = self->reportDialog_->trimmedDetails();
        const QString reason = self->reportDialog_->reason();
        self->snack(QStringLiteral("Submitting report..."), kReportWorkingMs, int(SnackTone::Plain));
        auto submitting = submitListReport(session, self->sources_.safety, details, reason, peerId, name);
        const std::optional<QString> failure = co_await std::move(submitting);
        if (failure) Logger::error(QStringLiteral("❌ Error submitting report: ") + *failure);
        if (!self || !guard.alive()) co_return;
        self->hideSnack();
        if (failure)
            self->snack(QStringLiteral("Failed to submit report: ") + *failure, kReportResultMs, int(SnackTone::Error));
        else
            self->snack(QStringLiteral("Report submitted successfully"), kReportResultMs, int(SnackTone::Success));
    }
    QPointer<ChatListScreenState> later = self;
    self->screen_.keep(core::clock().singleShot(kReportReleaseMs, [later, guard]() {
        if (later && guard.alive() && later->reportDialog_) later->reportDialog_->releaseDetails();
    }));
}

}  // namespace velm::app
