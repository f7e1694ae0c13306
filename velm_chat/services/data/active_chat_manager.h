#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velm::chat {

// Which chat the user is looking at: the stack of open chats of this thread context (a
// chat opened from another chat stacks on it); the top is the open chat.
class ActiveChatManager {
public:
    static ActiveChatManager& instance();

    // The chat on top, or none when no chat is open.
    std::optional<QString> currentChatId() const;
    // Makes the chat the top, moving it from wherever it stood.
    void pushActive(const QString& chatId);
    // Removes the chat wherever it stands.
    void popActive(const QString& chatId);

    // Whether the application's window is the active one (true until told otherwise).
    bool windowActive() const { return windowActive_; }
    void setWindowActive(bool active);
    // The open chat while the window is active: the chat the user can see; none otherwise.
    std::optional<QString> visibleChatId() const;
    // Whether a chat's list shows its newest message (true until its view says otherwise):
    // what arrives below a list scrolled up to older rows is not on screen.
    void setShowsNewest(const QString& chatId, bool shows);
    // The visible chat while its newest message is on screen: what arrives there is read.
    std::optional<QString> chatReadOnArrival() const;

    // Listeners hear a change of the top on a later turn of the event loop. A listener may
    // add or remove listeners while it is called: the round runs over a copy.
    using Listener = std::function<void()>;
    int addListener(Listener listener);
    void removeListener(int id);

private:
    void notify();

    QStringList stack_;  // bottom first
    QStringList scrolledAway_;  // open chats whose list does not show the newest message
    bool windowActive_ = true;
    std::vector<std::pair<int, Listener>> listeners_;
    int nextListenerId_ = 1;
};

}  // namespace velm::chat
