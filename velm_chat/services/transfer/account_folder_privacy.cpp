/*
 * Tightens the file modes of an account's media and temporary folders in one pass, guarded by a
 * preference flag that carries the owner id. The paths are resolved first, the walk runs on a
 * worker, and the flag is written last.
 */
#include "velm_chat/services/transfer/account_folder_privacy.h"

#include "core/async.h"
#include "core/worker.h"
#include "platform/preferences.h"
#include "platform/private_files.h"
#include "velm_chat/database/account_id.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

QCoro::Task<int> AccountFolderPrivacy::tightenOnce(std::shared_ptr<ChatSession> session) {
    if (!session) co_return 0;
    const AccountId account = session->account();
    const QString key = QStringLiteral("account_files_private_v1_") + account.owner();
    try {
        if (platform::Preferences::instance().getBool(key).value_or(false)) co_return 0;
        co_await MediaPathResolver::ensureInitialized();
        const QString media = MediaPathResolver::accountMediaPath(account);
        const QString temporary = MediaPathResolver::accountTemporaryFolderPath(account);
        // The paths are captured by value, so the worker does not touch the session; 12 changes in
        // one tree and 3 in the other answer 15.
        auto tightening = core::runOnWorker(
            [media, temporary] { return platform::tightenTree(media) + platform::tightenTree(temporary); });
        const int changed = co_await std::move(tightening);
        // Reached only when both walks returned, so an exception leaves the flag unset.
        platform::Preferences::instance().setBool(key, true);
        Logger::info(QStringLiteral("ACCOUNT_FILES: ") + QString::number(changed) +
                     QStringLiteral(" file(s) and folder(s) made private, owner=") + account.owner());
        co_return changed;
    } catch (...) {
        Logger::error(QStringLiteral("ACCOUNT_FILES: not made private for owner=") + account.owner() + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    // A failure answers 0, the same as a pass already done.
    co_return 0;
}

}  // namespace velm::chat
