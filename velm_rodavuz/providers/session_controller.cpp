#include "velm_rodavuz/providers/session_controller.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/transfer/account_folder_privacy.h"
#include "velm_chat/services/transfer/account_media_move.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/providers/account_preferences.h"
#include "velm_rodavuz/services/handed_off_files.h"
#include "velm_rodavuz/utils/merged_chat_state.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/voice_draft_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

// Files handed to another program that a quit left before their time ran out.
void removeHandedOffLeftovers(const chat::AccountId& account) {
    try {
        HandedOffFiles::removeLeftovers(chat::MediaPathResolver::accountTemporaryFolderPath(account));
    } catch (...) {
        Logger::warning(QStringLiteral("[SESSION] handed-off files not removed: ") + core::currentExceptionText());
    }
}

class ChatLibraryBinding final : public SessionBinding {
public:
    QCoro::Task<std::optional<chat::AccountId>> readAccount() override { return chat::AccountStore::read(); }
    QCoro::Task<> writeAccount(chat::AccountId account) override { return chat::AccountStore::write(account); }
    QCoro::Task<> clearAccount() override { return chat::AccountStore::clear(); }
    QCoro::Task<bool> install(chat::AccountId account) override {
        followMergedChats();
        auto session = co_await chat::ChatSession::install(account, chat::SessionOwner::host);
        // The account's media leave the folders every account shared, before anything reads them.
        if (session) co_await chat::AccountMediaMove::run(session);
        // Files written at the default mode before their writers made them private.
        if (session) co_await chat::AccountFolderPrivacy::tightenOnce(session);
        if (session) removeHandedOffLeftovers(session->account());
        co_return session != nullptr;
    }
    QCoro::Task<> uninstall() override { return chat::ChatSession::uninstall(); }
};

SessionBinding* override_ = nullptr;

SessionBinding& binding() {
    static ChatLibraryBinding chatLibrary;
    return override_ ? *override_ : chatLibrary;
}

// The text and voice drafts follow the bound account: its own once installed, none without one.
void loadDrafts(const std::optional<chat::AccountId>& account) {
    DraftService::instance().init(account);
    VoiceDraftService::instance().init(account);
}

QCoro::Task<bool> installAndLoadDrafts(chat::AccountId account) {
    bool installed = co_await binding().install(account);
    if (installed) loadDrafts(account);
    co_return installed;
}

QCoro::Task<> installOrLog(chat::AccountId account, QString operation) {
    bool installed = co_await installAndLoadDrafts(account);
    if (!installed)
        Logger::error(QStringLiteral("[SESSION] ") + operation + QLatin1Char('(') + account.owner() +
                      QStringLiteral(") could not install a session"));
}

// The copies the account's pictures left in its temporary folder go with its session.
void emptyTemporaryFolder(const std::shared_ptr<chat::ChatSession>& session) {
    if (!session) return;
    try {
        chat::MediaPathResolver::emptyAccountTemporaryFolder(session->account());
    } catch (...) {
        Logger::warning(QStringLiteral("[SESSION] temporary folder not emptied: ") + core::currentExceptionText());
    }
}

QCoro::Task<> uninstallAndDropDrafts(std::shared_ptr<chat::ChatSession> ending) {
    loadDrafts(std::nullopt);
    emptyTemporaryFolder(ending);
    co_await binding().uninstall();
}

}  // namespace

namespace SessionController {

void setBindingForTesting(SessionBinding* b) { override_ = b; }

QCoro::Task<> restore() {
    std::optional<chat::AccountId> account = co_await binding().readAccount();
    AccountPreferences::adoptDeviceWide(account);
    if (!account) {
        Logger::info(QStringLiteral("[SESSION] restore: no account on record — signed out"));
        co_return;
    }
    co_await installAndLoadDrafts(*account);
}

QCoro::Task<> signIn(chat::AccountId account) {
    co_await binding().writeAccount(account);
    co_await installOrLog(account, QStringLiteral("signIn"));
}

QCoro::Task<> switchTo(chat::AccountId account) {
    std::shared_ptr<chat::ChatSession> ending = chat::ChatSession::current();
    co_await binding().clearAccount();
    co_await uninstallAndDropDrafts(ending);
    co_await binding().writeAccount(account);
    co_await installOrLog(account, QStringLiteral("switchTo"));
}

QCoro::Task<> signOut() {
    // The account's reading positions, still waiting for their write, are written first.
    platform::Preferences::instance().flush();
    std::shared_ptr<chat::ChatSession> ending = chat::ChatSession::current();
    co_await binding().clearAccount();
    // A signed-out account leaves no draft text behind on the computer.
    DraftService::instance().forgetStoredDrafts();
    co_await uninstallAndDropDrafts(ending);
}

}  // namespace SessionController

}  // namespace velm::app
