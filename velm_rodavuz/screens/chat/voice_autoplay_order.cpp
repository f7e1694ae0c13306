#include "velm_rodavuz/screens/chat/voice_autoplay_order.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_rodavuz/utils/logger.h"

#include <algorithm>

namespace velm::app {

std::optional<QString> nextVoiceMessage(const std::vector<chat::Message>& loaded, bool loading, const QString& finishedId) {
    if (loading || loaded.empty()) return std::nullopt;
    std::vector<const chat::Message*> order;
    order.reserve(loaded.size());
    for (const chat::Message& m : loaded) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const chat::Message* a, const chat::Message* b) { return a->sequenceNumber > b->sequenceNumber; });
    const auto at = std::find_if(order.begin(), order.end(), [&finishedId](const chat::Message* m) { return m->id == finishedId; });
    if (at == order.end()) {
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: Current message not found in list"));
        return std::nullopt;
    }
    if (at == order.begin()) {
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: No more messages above current voice"));
        return std::nullopt;
    }
    const chat::Message& next = **(at - 1);
    const QString path = next.mediaPath.value_or(QString());
    if (next.type == QLatin1String("voice") && !path.isEmpty()) {
        if (path.startsWith(QLatin1String("http://")) || path.startsWith(QLatin1String("https://"))) {
            Logger::info(QStringLiteral("🎵 CHAT SCREEN: Next voice still downloading (remote URL), stopping auto-play"));
            return std::nullopt;
        }
        if (path.endsWith(QLatin1String(".enc"))) {
            Logger::info(QStringLiteral("🎵 CHAT SCREEN: Next voice not decrypted yet, stopping auto-play"));
            return std::nullopt;
        }
        if (next.downloadStatus == QStringLiteral("downloading") || next.downloadStatus == QStringLiteral("pending")) {
            Logger::info(QStringLiteral("🎵 CHAT SCREEN: Next voice download in progress, stopping auto-play"));
            return std::nullopt;
        }
        Logger::info(QStringLiteral("🎵 CHAT SCREEN: Found next voice message: ") + next.id);
        return next.id;
    }
    Logger::info(QStringLiteral("🎵 CHAT SCREEN: Next message is not a voice (type: ") + next.type +
                 QStringLiteral("), stopping auto-play"));
    return std::nullopt;
}

}  // namespace velm::app

#include "core/async.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/media/voice_message_manager.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

namespace velm::app {

namespace {
// The screen whose callback the player holds (main thread only).
QPointer<ChatScreenState>& autoPlayOwner() {
    static QPointer<ChatScreenState> owner;
    return owner;
}
}  // namespace

void ChatScreenState::setupVoiceAutoPlay() {
    QPointer<ChatScreenState> self(this);
    autoPlayOwner() = self;
    chat::VoiceMessageManager::instance().setGetNextVoiceMessageCallback(
        [self](QString finishedId) { return nextVoiceFor(self, std::move(finishedId)); });
    Logger::info(QStringLiteral("🎵 CHAT SCREEN: Voice auto-play callback registered"));
}

void ChatScreenState::clearVoiceAutoPlay() {
    // Another view shown since then holds the callback: it stays.
    if (autoPlayOwner() != this) return;
    autoPlayOwner() = nullptr;
    chat::VoiceMessageManager::instance().setGetNextVoiceMessageCallback(nullptr);
}

QCoro::Task<std::optional<QString>> ChatScreenState::nextVoiceFor(QPointer<ChatScreenState> self, QString finishedId) {
    try {
        if (!self || !self->currentChatId_ || !self->page_) co_return std::nullopt;
        const std::shared_ptr<chat::PaginatedMessagesNotifier> page = self->page_.value();
        if (!page) co_return std::nullopt;
        co_return nextVoiceMessage(*page->state().messages, page->state().isLoading, finishedId);
    } catch (...) {
        Logger::error(QStringLiteral("❌ CHAT SCREEN: Error finding next voice message: ") + core::currentExceptionText());
        co_return std::nullopt;
    }
}

}  // namespace velm::app
