#include "velm_chat/services/data/session_maintenance.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/fallback_rescue.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/logger.h"

#include <QSet>

#include <optional>
#include <vector>

namespace velm::chat {

namespace {
// Per thread context: the owners already maintained and the run in progress.
struct MaintenanceState {
    QSet<QString> maintained;
    std::optional<QString> running;
};

MaintenanceState& state() { return core::ThreadContext::local<MaintenanceState>(); }

bool isCurrent(const AccountId& account) {
    const auto current = ChatSession::current();  // current-session: compared with the account maintained
    return current && current->account() == account;
}

QCoro::Task<> runNow(std::function<void()> action) {
    action();
    co_return;
}

struct Step {
    QString name;
    std::function<QCoro::Task<>()> action;
};
}  // namespace

QCoro::Task<> SessionMaintenance::run(std::shared_ptr<ChatSession> session, SeedCallback seedBundledPacks) {
    if (!session) co_return;
    const AccountId account = session->account();
    const QString owner = account.owner();
    if (state().maintained.contains(owner)) {
        // Uploads of this account that ended while another one was signed in finish now.
        co_await BackgroundUploadManager::instance().handOverHeldUploads(account);
        co_return;
    }
    if (state().running == owner) co_return;
    state().running = owner;
    Logger::info(QStringLiteral("[SESSION_MAINT] start owner=") + owner);

    const std::vector<Step> steps{
        {QStringLiteral("restoreInProgressDownloads"),
         [account] { return BackgroundDownloadManager::instance().restoreInProgressDownloads(account); }},
        {QStringLiteral("recoverFalselyFailedDownloads"),
         [] { return BackgroundDownloadManager::instance().recoverFalselyFailedDownloads(); }},
        {QStringLiteral("sweepOrphanedTempDownloads"),
         [] { return BackgroundDownloadManager::instance().sweepOrphanedTempDownloads(); }},
        {QStringLiteral("restoreInProgressUploads"),
         [account] { return BackgroundUploadManager::instance().restoreInProgressUploads(account); }},
        {QStringLiteral("repairSystemMessageSenderIds"),
         [owner] { return runNow([owner] { DatabaseService::instance().repairSystemMessageSenderIds(owner); }); }},
        {QStringLiteral("seedBundledPacks"),
         [seedBundledPacks] { return seedBundledPacks ? seedBundledPacks() : runNow([] {}); }},
        {QStringLiteral("detectStrandedData"), [owner] { return detectStrandedData(owner); }},
    };
    for (const Step& step : steps) {
        if (!isCurrent(account)) {
            Logger::info(QStringLiteral("[SESSION_MAINT] ") + step.name + QStringLiteral(" skipped — session changed"));
            continue;
        }
        std::optional<QString> failure;
        try {
            co_await step.action();
        } catch (...) {
            failure = core::currentExceptionText();
        }
        if (failure) {
            Logger::error(QStringLiteral("[SESSION_MAINT] ") + step.name + QStringLiteral(" failed: ") + *failure +
                          QStringLiteral("\n"));
        }
    }

    // A run whose session changed does not count: the next call runs the steps again.
    if (isCurrent(account)) state().maintained.insert(owner);
    Logger::info(QStringLiteral("[SESSION_MAINT] done owner=") + owner);
    if (state().running == owner) state().running.reset();
}

void SessionMaintenance::resetForSignOut() {
    state().maintained.clear();
    state().running.reset();
}

QCoro::Task<> SessionMaintenance::detectStrandedData(QString ownerId) {
    // The scan is of the session it started under, and its result is kept under that owner.
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    if (!session || session->account().owner() != ownerId) co_return;
    const QString key = QStringLiteral("rescue_detect_v2_") + ownerId;
    const std::optional<QString> fingerprint = co_await FallbackRescue::fingerprint();
    if (!session->isCurrent()) co_return;
    platform::Preferences& prefs = platform::Preferences::instance();
    if (!fingerprint) {
        prefs.remove(key);
        co_return;
    }
    if (*fingerprint != QLatin1String("unknown") &&
        prefs.getString(key).value_or(QString()).startsWith(*fingerprint + QLatin1Char('|'))) {
        Logger::info(QStringLiteral("[RESCUE] unchanged since last scan — skipped"));
        co_return;
    }
    const FallbackRescueReport report = co_await FallbackRescue::detect(session->account());
    if (!session->isCurrent()) co_return;
    const QString verdict =
        report.hasAccountData() ? QStringLiteral("STRANDED DATA FOUND") : QStringLiteral("no data for this account");
    const QString summary = report.summary();
    Logger::warning(QStringLiteral("[RESCUE] ") + verdict + QStringLiteral(": ") + summary);
    prefs.setString(key, *fingerprint + QLatin1Char('|') + summary);
}

}  // namespace velm::chat
