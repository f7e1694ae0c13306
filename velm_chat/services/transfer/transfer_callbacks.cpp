#include "velm_chat/services/transfer/transfer_callbacks.h"

#include "core/async.h"
#include "core/thread_context.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/task_owner.h"
#include "velm_chat/services/session/background_auth.h"
#include "velm_chat/services/transfer/background_download_manager.h"
#include "velm_chat/services/transfer/background_upload_manager.h"
#include "velm_chat/services/transfer/transfer_facility.h"
#include "velm_chat/utils/log_store.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::background_callbacks {

namespace {

// The session whose database the task may write: the installed one, and only when the task
// belongs to its account (a task of an earlier account never writes into the next one's).
bool sessionFor(const TransferTask& task, bool quiet) {
    const auto session = ChatSession::current();
    if (!session) {
        if (!quiet) Logger::warning(QStringLiteral("BACKGROUND: no session — skipping task status DB work"));
        return false;
    }
    const auto owner = TaskOwner::of(task);
    if (owner && !(*owner == session->account())) {
        if (!quiet) Logger::warning(QStringLiteral("BACKGROUND: task ") + task.taskId +
                                    QStringLiteral(" belongs to another account — skipping"));
        return false;
    }
    return true;
}

// A transfer answered on a context of its own writes to the transfer log. The desktop's
// transfers answer on the main thread: labelling it would send every later line of the
// program there too.
void labelTransferContext() {
    if (!core::ThreadContext::isMainThread()) LogStore::setIsolateLabel(QStringLiteral("dl"));
}

// An upload that ended while its account is not the signed-in one: its bytes may be in
// storage, so its owner's next sign-in finishes it.
void holdFinishedUpload(const TaskStatusUpdate& update) {
    if (update.kind != TaskKind::upload) return;
    if (update.status != TaskStatus::complete && update.status != TaskStatus::failed) return;
    const auto owner = TaskOwner::of(update.task);
    if (!owner) return;
    const auto session = ChatSession::current();
    if (session && session->account() == *owner) return;
    BackgroundUploadManager::holdForOwner(*owner, update);
}

}  // namespace

QCoro::Task<> velmChatTaskStatusCallback(TaskStatusUpdate update) {
    labelTransferContext();
    if (!sessionFor(update.task, false)) {
        holdFinishedUpload(update);
        co_return;
    }
    try {
        if (!background_auth::hasLiveSupabaseSession()) {
            const platform::Preferences& prefs = platform::Preferences::instance();
            const std::optional<QString> url = prefs.getString(QStringLiteral("supabase_url"));
            const std::optional<QString> anonKey = prefs.getString(QStringLiteral("supabase_anon_key"));
            if (url && anonKey) {
                auto signingIn = background_auth::ensureBackgroundAuth(*url, *anonKey);
                const bool signedIn = co_await std::move(signingIn);
                if (!signedIn) {
                    Logger::warning(QStringLiteral("BACKGROUND: no authenticated session — skipping task status work "
                                                   "(foreground will reconcile this transfer on resume)"));
                    co_return;
                }
                // The account may have changed while the sign-in waited.
                if (!sessionFor(update.task, false)) {
                    holdFinishedUpload(update);
                    co_return;
                }
            }
        }
        if (update.kind == TaskKind::upload) {
            co_await BackgroundUploadManager::instance().onUploadStatusChanged(std::move(update));
        } else {
            co_await BackgroundDownloadManager::instance().onDownloadStatusChanged(std::move(update));
        }
    } catch (...) {
        Logger::error(QStringLiteral("Background task callback error: ") + core::currentExceptionText());
    }
    co_await LogStore::flush();
}

QCoro::Task<> velmChatTaskProgressCallback(TaskProgressUpdate update) {
    labelTransferContext();
    if (!sessionFor(update.task, true)) co_return;
    try {
        if (update.kind == TaskKind::upload) {
            co_await BackgroundUploadManager::instance().onUploadProgress(std::move(update));
        } else {
            co_await BackgroundDownloadManager::instance().onDownloadProgress(std::move(update));
        }
    } catch (...) {
        Logger::error(QStringLiteral("Background progress callback error: ") + core::currentExceptionText());
    }
    co_await LogStore::flush();
}

void registerCallbacks() { registerCallbacks(TransferFacility::instance()); }

void registerCallbacks(TransferFacility& facility) {
    facility.registerCallbacks(
        QStringLiteral("default"),
        [](TaskStatusUpdate update) { core::start(velmChatTaskStatusCallback(std::move(update)), QStringLiteral("task status")); },
        [](TaskProgressUpdate update) {
            core::start(velmChatTaskProgressCallback(std::move(update)), QStringLiteral("task progress"));
        });
}

}  // namespace velm::chat::background_callbacks
