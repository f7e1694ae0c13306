/*
 * Creates the scroll handles for a message list, publishes them as one state and keeps that
 * state's isAtBottom in step with the visible positions. Reports flow from the positions listener
 * through onPositionsChanged into setState, while scrollToBottom drives the list through the item
 * controller. The memory manager holds an entry for the chat key from construction until the first
 * dispose.
 */
#include "velm_chat/providers/chat_scroll_provider.h"

#include "velm_chat/providers/positioned_list_handles.h"
#include "velm_chat/utils/provider_memory_manager.h"

#include <algorithm>

namespace velm::chat {

namespace {
QString registryKey(const QString& chatKey) { return QStringLiteral("chat_scroll:") + chatKey; }
}  // namespace

ChatScroll::ChatScroll(QString chatKey)
    : StateNotifier(ChatScrollState{}),
      chatKey_(std::move(chatKey)),
      itemScrollController_(std::make_shared<ItemScrollController>()),
      itemPositionsListener_(std::make_shared<ItemPositionsListener>()),
      scrollOffsetController_(std::make_shared<ScrollOffsetController>()),
      scrollOffsetListener_(std::make_shared<ScrollOffsetListener>()) {
    QObject::connect(itemPositionsListener_.get(), &ItemPositionsListener::positionsChanged, this,
                     [this]() { onPositionsChanged(); });
    ProviderMemoryManager::instance().registerProvider(registryKey(chatKey_), kMemoryWeight);
    registered_ = true;
    // The offset listener is passed twice on purpose: it fills both scrollOffsetListener and
    // scrollOffsetChanges.
    setState(ChatScrollState{itemScrollController_, itemPositionsListener_, scrollOffsetController_,
                             scrollOffsetListener_, scrollOffsetListener_, true});
}

ChatScroll::~ChatScroll() { dispose(); }

void ChatScroll::dispose() {
    // Makes dispose repeatable: the destructor calls it again after an explicit call.
    if (registered_) {
        registered_ = false;
        QObject::disconnect(itemPositionsListener_.get(), nullptr, this, nullptr);
        ProviderMemoryManager::instance().unregisterProvider(registryKey(chatKey_));
    }
    StateNotifier::dispose();
}

void ChatScroll::onPositionsChanged() {
    const auto& positions = itemPositionsListener_->positions();
    // An empty report does not tell where the list stands, so the flag keeps its last value.
    if (positions.empty()) return;
    // Visible indexes 0 to 7 give true, 3 to 10 give false.
    const bool atBottom =
        std::any_of(positions.begin(), positions.end(), [](const ItemPosition& p) { return p.index == 0; });
    // Only crossing the bottom is announced, not every scroll step.
    if (atBottom == state().isAtBottom) return;
    ChatScrollState next = state();
    next.isAtBottom = atBottom;
    setState(std::move(next));
}

void ChatScroll::scrollToBottom(bool animated) {
    if (!itemScrollController_->isAttached()) return;
    if (animated) {
        itemScrollController_->scrollTo(0, 300, ScrollCurve::linear, 0);
    } else {
        itemScrollController_->jumpTo(0);
    }
}

const core::NotifierFamily<ChatScroll, QString> chatScrollProvider(
    [](const core::ProviderRef&, const QString& chatKey) { return std::make_shared<ChatScroll>(chatKey); },
    core::Lifetime::autoDispose);

}  // namespace velm::chat
