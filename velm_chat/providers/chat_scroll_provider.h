#pragma once

#include "core/providers.h"
#include "core/state_notifier.h"

#include <QString>

#include <memory>

namespace velm::chat {

class ItemPositionsListener;
class ItemScrollController;
class ScrollOffsetController;
class ScrollOffsetListener;

// The scroll handles of one mounting of the message list.
struct ChatScrollState {
    std::shared_ptr<ItemScrollController> itemScrollController;
    std::shared_ptr<ItemPositionsListener> itemPositionsListener;
    std::shared_ptr<ScrollOffsetController> scrollOffsetController;
    std::shared_ptr<ScrollOffsetListener> scrollOffsetListener;
    // The offset changes for any number of receivers: a Qt signal is already broadcast, so
    // this is the listener's own offsetChanged.
    std::shared_ptr<ScrollOffsetListener> scrollOffsetChanges;
    // Whether the newest message (index 0) is among the visible items.
    bool isAtBottom = true;
};

class ChatScroll final : public core::StateNotifier<ChatScrollState> {
public:
    static constexpr int kMemoryWeight = 512;

    // Makes fresh handles and registers "chat_scroll:" + key with the provider registry.
    explicit ChatScroll(QString chatKey);
    ~ChatScroll() override;

    const QString& chatKey() const { return chatKey_; }
    // Does nothing before a list is attached.
    void scrollToBottom(bool animated);
    // Unsubscribes from the positions and unregisters the key.
    void dispose() override;

private:
    void onPositionsChanged();

    QString chatKey_;
    std::shared_ptr<ItemScrollController> itemScrollController_;
    std::shared_ptr<ItemPositionsListener> itemPositionsListener_;
    std::shared_ptr<ScrollOffsetController> scrollOffsetController_;
    std::shared_ptr<ScrollOffsetListener> scrollOffsetListener_;
    bool registered_ = false;
};

// One per chat key; the chat screen keys each mounting of its list ("mount_" + a counter).
extern const core::NotifierFamily<ChatScroll, QString> chatScrollProvider;

}  // namespace velm::chat
