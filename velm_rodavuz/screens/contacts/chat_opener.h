#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace velm::app {

class Navigator;

// The conversation a screen over the home shell opens: chat id when known, the shown name,
// the peer, and whether it is the notes chat.
struct ChatToOpen {
    std::optional<QString> chatId;
    QString contactName;
    QString contactId;
    bool isNoteToSelf = false;
    // A group's chat id is also its group id.
    bool isGroup = false;
};

// How a screen over the home shell opens a conversation: over the desktop split view it
// hands the split view the selection and closes itself; on a narrow window it pushes the
// conversation page (in its own place when asked to).
struct ChatOpener {
    // Whether the home shell shows the desktop layout now; none: it does not.
    std::function<bool()> desktopLayout;
    std::function<void(const QVariantMap& selection)> selectInSplitView;
    // Closes the screen that opens the chat; none: the top page is popped.
    std::function<void()> closeScreen;

    // The selection of the split view: {"chatId", "contactName", "contactId", "isNoteToSelf", "isGroup"}.
    static QVariantMap selectionFor(const ChatToOpen& chat);
    // The arguments of the "chat" page, as the conversation list opens it.
    static QVariantMap pageArgumentsFor(const ChatToOpen& chat);

    void open(Navigator& navigator, const ChatToOpen& chat, bool replaceScreen) const;
};

}  // namespace velm::app
