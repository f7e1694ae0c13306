/*
 * Keeps the signed-in account's id under two keys, one in the synchronous preferences and one in
 * the asynchronous ones. write and clear go to both, while read takes the first that yields a
 * non-empty id, synchronous first. Each store has its own try block, so a failure in one is logged
 * and the other is still used.
 */
#include "velm_chat/database/account_store.h"

#include "core/async.h"
#include "platform/preferences.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat::AccountStore {

namespace {
const QString kLegacyKey = QStringLiteral("current_user_id");
const QString kAsyncKey = QStringLiteral("velm_chat_account_v1");
}  // namespace

QCoro::Task<std::optional<AccountId>> read() {
    try {
        // Empty text counts as nothing stored, so it also falls through to the second key.
        if (auto account = AccountId::tryFrom(platform::Preferences::instance().getString(kLegacyKey))) {
            co_return account;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] legacy read failed: ") + core::currentExceptionText());
    }
    std::optional<QString> stored;
    try {
        stored = co_await platform::AsyncPreferences::instance().getString(kAsyncKey);
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] async read failed: ") + core::currentExceptionText());
        co_return std::nullopt;
    }
    co_return AccountId::tryFrom(stored);
}

// The account is taken by value so that it lives in the coroutine's frame and is still valid
// across the co_await.
QCoro::Task<> write(AccountId account) {
    try {
        platform::Preferences::instance().setString(kLegacyKey, account.owner());
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] legacy write failed: ") + core::currentExceptionText());
    }
    try {
        co_await platform::AsyncPreferences::instance().setString(kAsyncKey, account.owner());
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] async write failed: ") + core::currentExceptionText());
    }
}

// Both keys have to go: read would still find the account under whichever one remained.
QCoro::Task<> clear() {
    try {
        platform::Preferences::instance().remove(kLegacyKey);
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] legacy clear failed: ") + core::currentExceptionText());
    }
    try {
        co_await platform::AsyncPreferences::instance().remove(kAsyncKey);
    } catch (...) {
        Logger::warning(QStringLiteral("[ACCOUNT_STORE] async clear failed: ") + core::currentExceptionText());
    }
}

QCoro::Task<std::optional<QString>> storedOwner() {
    const auto account = co_await read();
    if (!account) co_return std::nullopt;
    co_return account->owner();
}

}  // namespace velm::chat::AccountStore
