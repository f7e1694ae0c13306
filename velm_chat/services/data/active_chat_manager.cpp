#include "velm_chat/services/data/active_chat_manager.h"

#include "core/thread_context.h"
#include "core/thread_poster.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {
QString orNull(const std::optional<QString>& id) { return id.value_or(QStringLiteral("null")); }
}  // namespace

ActiveChatManager& ActiveChatManager::instance() { return core::ThreadContext::local<ActiveChatManager>(); }

std::optional<QString> ActiveChatManager::currentChatId() const {
    if (stack_.isEmpty()) return std::nullopt;
    return stack_.last();
}

void ActiveChatManager::setWindowActive(bool active) {
    if (windowActive_ == active) return;
    windowActive_ = active;
    Logger::info(active ? QStringLiteral("🎯 WINDOW ACTIVE: the open chat is visible")
                        : QStringLiteral("🎯 WINDOW INACTIVE: no chat is visible"));
}

std::optional<QString> ActiveChatManager::visibleChatId() const {
    if (!windowActive_) return std::nullopt;
    return currentChatId();
}

void ActiveChatManager::setShowsNewest(const QString& chatId, bool shows) {
    if (shows) scrolledAway_.removeAll(chatId);
    else if (!scrolledAway_.contains(chatId)) scrolledAway_.append(chatId);
}

std::optional<QString> ActiveChatManager::chatReadOnArrival() const {
    const std::optional<QString> visible = visibleChatId();
    if (!visible || scrolledAway_.contains(*visible)) return std::nullopt;
    return visible;
}

void ActiveChatManager::pushActive(const QString& chatId) {
    const auto previous = currentChatId();
    stack_.removeAll(chatId);
    stack_.append(chatId);
    if (previous == chatId) return;
    Logger::info(QStringLiteral("🎯 ACTIVE CHAT CHANGED: ") + orNull(previous) + QStringLiteral(" -> ") + chatId +
                 QStringLiteral(" (push)"));
    notify();
}

void ActiveChatManager::popActive(const QString& chatId) {
    const auto previous = currentChatId();
    if (stack_.removeAll(chatId) == 0) return;
    scrolledAway_.removeAll(chatId);
    const auto top = currentChatId();
    if (top == previous) return;
    Logger::info(QStringLiteral("🎯 ACTIVE CHAT CHANGED: ") + orNull(previous) + QStringLiteral(" -> ") + orNull(top) +
                 QStringLiteral(" (pop ") + chatId + QStringLiteral(")"));
    notify();
}

int ActiveChatManager::addListener(Listener listener) {
    const int id = nextListenerId_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void ActiveChatManager::removeListener(int id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void ActiveChatManager::notify() {
    if (listeners_.empty()) return;
    core::ThreadPoster::current().post([this] {
        const auto round = listeners_;
        for (const auto& [id, listener] : round) {
            if (listener) listener();
        }
    });
}

}  // namespace velm::chat
