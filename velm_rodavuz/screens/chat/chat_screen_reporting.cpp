#include "velm_rodavuz/screens/chat/chat_screen_reporting.h"

#include "core/async.h"
#include "core/clock.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/services/messaging/messaging_facade.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/chat/report_steps.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>

namespace velm::app {

using namespace chat_screen;

namespace {

const QString kSend = QStringLiteral("Send Report");
const QString kCancel = QStringLiteral("Cancel");
constexpr qint64 kWorkingMs = 30000;
constexpr qint64 kShortMs = 4000;
constexpr qint64 kFailedMs = 5000;
constexpr qint64 kReleaseMs = 300;

using report_steps::fail;
using report_steps::failureText;
using report_steps::sendToSupport;

QCoro::Task<std::shared_ptr<chat::MessagingFacade>> waitForMessaging(std::shared_ptr<chat::ChatSession> session,
                                                                     const ChatSafetyServices& services) {
    return report_steps::waitForMessaging(std::move(session), services.messaging, QStringLiteral("Messaging service not available. Please try again."));
}

// A report belongs to the account that started it: once another one signed in, nothing more
// of it is stored or sent, lest it go out under the other account's name.
void requireSameAccount(const std::shared_ptr<chat::ChatSession>& session) {
    if (!chat::ChatSession::stillCurrent(session)) fail(QStringLiteral("The account changed"));
}

// The support account's local row with its server name, so its chat is listed properly.
QCoro::Task<> refreshSupportProfile(ChatSafetyServices services, QString supportId, bool logSave,
                                    std::shared_ptr<chat::ChatSession> session) {
    std::optional<QString> error;
    try {
        Logger::info(QStringLiteral("📋 REPORT: Fetching support user profile from Supabase..."));
        auto reading = services.supportProfile(supportId);
        const std::pair<QString, QString> profile = co_await std::move(reading);
        requireSameAccount(session);
        if (logSave)
            Logger::info(QStringLiteral("📋 REPORT: Saving support profile: ") + profile.second + QStringLiteral(" (@") +
                         profile.first + QStringLiteral(")"));
        services.storeSupportUser(profile.second, supportId, profile.first);
        if (logSave) Logger::info(QStringLiteral("📋 REPORT: Support profile saved successfully"));
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) Logger::warning(QStringLiteral("📋 REPORT: Could not fetch support profile: ") + *error);
}

// The signed-in reporter and the support account's id; fails when either is missing.
QCoro::Task<std::pair<ChatSafetyServices::Reporter, QString>> reporterAndSupport(ChatSafetyServices services) {
    const std::optional<ChatSafetyServices::Reporter> reporter = services.reporter();
    if (!reporter) fail(QStringLiteral("Not authenticated"));
    auto finding = services.supportUserId();
    const std::optional<QString> supportId = co_await std::move(finding);
    if (!supportId)
        fail(QStringLiteral("Support user not found. Please contact ") + services.supportEmail +
             QStringLiteral(" directly."));
    co_return std::pair<ChatSafetyServices::Reporter, QString>{*reporter, *supportId};
}

// The end of a submission on a screen still open: the failure's snack bar, or the dialog
// that points to the support chat.
QCoro::Task<> tellOutcome(QPointer<SnackBarHost> snacks, QPointer<DialogService> dialogs,
                          std::optional<QString> failure, QString thanks) {
    if (snacks) snacks->hide();
    if (failure) {
        if (snacks) snacks->show(report_steps::failureSnack(*failure), kFailedMs, SnackTone::Error);
        co_return;
    }
    if (!dialogs) co_return;
    DialogRequest done;
    done.title = QStringLiteral("Report Submitted");
    done.message = thanks;
    done.actions = QStringList{QStringLiteral("OK")};
    done.kind = QStringLiteral("report_submitted");
    co_await dialogs->ask(std::move(done));
}

}  // namespace

ChatScreenReporting::ChatScreenReporting(ChatScreenState& screen)
    : s_(screen), dialog_(std::make_unique<ReportDialog>(ReportDialog::DetailsField::labelled)) {}

ChatScreenReporting::~ChatScreenReporting() = default;

bool ChatScreenReporting::canReport() {
    if (s_.config_.contactId && !s_.config_.contactId->isEmpty() && !s_.isGroupChat()) return true;
    s_.host_.snackBars.show(QStringLiteral("Cannot report this user"), kShortMs);
    return false;
}

void ChatScreenReporting::showReportUserDialog() {
    if (!canReport() || !s_.host_.dialogs) return;
    core::start(dialogSteps(QPointer<ChatScreenState>(&s_), std::nullopt), QStringLiteral("chat report user"));
}

void ChatScreenReporting::handleReportMessage(const chat::Message& message) {
    if (!canReport() || !s_.host_.dialogs) return;
    core::start(dialogSteps(QPointer<ChatScreenState>(&s_), message), QStringLiteral("chat report message"));
}

QCoro::Task<> ChatScreenReporting::dialogSteps(QPointer<ChatScreenState> self, std::optional<chat::Message> message) {
    const ScreenScope::Guard guard = self->screen_.guard();
    QPointer<DialogService> dialogs = self->host_.dialogs;
    ReportDialog& choices = self->reporting_.dialog();
    const QString name = self->config_.contactName;
    const QString peer = *self->config_.contactId;
    if (message)
        choices.reset(name, ReportDialog::previewOf(message->type, message->content));
    else
        choices.reset(name);
    DialogRequest request;
    request.title = message ? QStringLiteral("Report Message") : QStringLiteral("Report User");
    request.message = choices.question();
    request.actions = QStringList{kCancel, kSend};
    request.kind = QStringLiteral("report");
    request.destructiveAction = kSend;
    request.content = &choices;
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer == kSend && alive(self, guard)) {
        ReportDialog& chosen = self->reporting_.dialog();
        if (chosen.canSend()) {
            const std::optional<QString> details = chosen.trimmedDetails();
            const QString reason = chosen.reason();
            if (message)
                co_await submitMessageReport(self, details, *message, reason, peer, name);
            else
                co_await submitReport(self, details, reason, peer, name);
        }
    }
    if (!alive(self, guard)) co_return;
    QPointer<ChatScreenState> later = self;
    self->screen_.keep(core::clock().singleShot(kReleaseMs, [later, guard]() {
        if (alive(later, guard)) later->reporting_.dialog().releaseDetails();
    }));
}

QCoro::Task<> ChatScreenReporting::submitReport(QPointer<ChatScreenState> self, std::optional<QString> details,
                                                QString reason, QString reportedUserId, QString reportedName) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const ChatSafetyServices services = self->services_.safety;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    QPointer<DialogService> dialogs = self->host_.dialogs;
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    snacks->show(QStringLiteral("Submitting report..."), kWorkingMs);
    std::optional<QString> failure;
    try {
        auto finding = reporterAndSupport(services);
        const auto [reporter, supportId] = co_await std::move(finding);
        co_await refreshSupportProfile(services, supportId, true, session);
        const QString text = chat::ReportService::formatReportMessage(details, reason, reportedUserId, reportedName,
                                                                     reporter.name, reporter.username);
        auto waiting = waitForMessaging(session, services);
        std::shared_ptr<chat::MessagingFacade> messaging = co_await std::move(waiting);
        requireSameAccount(session);
        co_await sendToSupport(session, messaging, text, supportId);
    } catch (...) {
        failure = failureText();
    }
    if (failure) Logger::error(QStringLiteral("❌ Error submitting report: ") + *failure);
    if (!alive(self, guard)) co_return;
    co_await tellOutcome(snacks, dialogs, failure,
                         QStringLiteral("Thank you for your report. Our support team will review it and respond within "
                                        "24 hours.\n\nYou can check your chat with Support for updates."));
}

QCoro::Task<> ChatScreenReporting::submitMessageReport(QPointer<ChatScreenState> self, std::optional<QString> details,
                                                       chat::Message message, QString reason, QString reportedUserId,
                                                       QString reportedName) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const ChatSafetyServices services = self->services_.safety;
    const ForwardingServices forwarding = self->services_.forwarding;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    QPointer<DialogService> dialogs = self->host_.dialogs;
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    snacks->show(QStringLiteral("Submitting report..."), kWorkingMs);
    std::optional<QString> failure;
    try {
        auto finding = reporterAndSupport(services);
        const auto [reporter, supportId] = co_await std::move(finding);
        co_await refreshSupportProfile(services, supportId, false, session);
        requireSameAccount(session);
        auto opening = services.directChatId(supportId);
        const QString supportChat = co_await std::move(opening);
        const QString text = chat::ReportService::formatReportMessage(details, reason, reportedUserId, reportedName,
                                                                     reporter.name, reporter.username);
        auto waiting = waitForMessaging(session, services);
        std::shared_ptr<chat::MessagingFacade> messaging = co_await std::move(waiting);
        requireSameAccount(session);
        co_await sendToSupport(session, messaging, text, supportId);
        requireSameAccount(session);
        auto heading = messaging->sendTextMessage(QStringLiteral("📩 Reported message (forwarded below):"), supportId);
        co_await std::move(heading);
        requireSameAccount(session);
        if (!forwarding.mediaReady(message, std::nullopt))
            fail(QStringLiteral("Wait for the media to finish downloading before reporting with this message."));
        const QStringList targets{supportChat};
        const chat::MessageService::ForwardOptions options;
        auto forwardingTask = forwarding.forwardMessage(message, targets, options);
        const std::vector<std::pair<QString, bool>> forwarded = co_await std::move(forwardingTask);
        // The closing dialog says the message went to support: it must have.
        const bool went = !forwarded.empty() && std::all_of(forwarded.begin(), forwarded.end(),
                                                            [](const auto& target) { return target.second; });
        if (!went) fail(QStringLiteral("The reported message could not be forwarded. Please try again."));
    } catch (...) {
        failure = failureText();
    }
    if (failure) Logger::error(QStringLiteral("❌ Error submitting message report: ") + *failure);
    if (!alive(self, guard)) co_return;
    co_await tellOutcome(snacks, dialogs, failure,
                         QStringLiteral("Thank you for your report. The message has been forwarded to our support team "
                                        "for review.\n\nWe take all reports seriously and will take appropriate "
                                        "action. You can check your chat with Support for updates."));
}

}  // namespace velm::app
