#include "velm_rodavuz/providers/session_controller.h"

#include "platform/preferences.h"
#include "velm_chat/database/account_store.h"
#include "velm_chat/database/chat_session.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/voice_draft_service.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

class ChatLibraryBinding final : public SessionBinding {
public:
    QCoro::Task<std::optional<chat::AccountId>> readAccount() override { return chat::AccountStore::read(); }
    QCoro::Task<> writeAccount(chat::AccountId account) override { return chat::AccountStore::write(account); }
    QCoro::Task<> clearAccount() override { return chat::AccountStore::clear(); }
    QCoro::Task<bool> install(chat::AccountId account) override {
        auto session = co_await chat::ChatSession::install(account, chat::SessionOwner::host);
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

QCoro::Task<> uninstallAndDropDrafts() {
    loadDrafts(std::nullopt);
    co_await binding().uninstall();
}

}  // namespace

namespace SessionController {

void setBindingForTesting(SessionBinding* b) { override_ = b; }

QCoro::Task<> restore() {
    std::optional<chat::AccountId> account = co_await binding().readAccount();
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
    co_await binding().clearAccount();
    co_await uninstallAndDropDrafts();
    co_await binding().writeAccount(account);
    co_await installOrLog(account, QStringLiteral("switchTo"));
}

QCoro::Task<> signOut() {
    // The account's reading positions, still waiting for their write, are written first.
    platform::Preferences::instance().flush();
    co_await binding().clearAccount();
    // A signed-out account leaves no draft text behind on the computer.
    DraftService::instance().forgetStoredDrafts();
    co_await uninstallAndDropDrafts();
}

}  // namespace SessionController

}  // namespace velm::app
