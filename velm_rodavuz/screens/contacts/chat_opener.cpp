#include "velm_rodavuz/screens/contacts/chat_opener.h"

#include "velm_rodavuz/services/navigator.h"

namespace velm::app {

QVariantMap ChatOpener::selectionFor(const ChatToOpen& chat) {
    QVariantMap out{{"contactName", chat.contactName}, {"contactId", chat.contactId}};
    if (chat.chatId) out.insert(QStringLiteral("chatId"), *chat.chatId);
    if (chat.isNoteToSelf) out.insert(QStringLiteral("isNoteToSelf"), true);
    if (chat.isGroup) out.insert(QStringLiteral("isGroup"), true);
    return out;
}

QVariantMap ChatOpener::pageArgumentsFor(const ChatToOpen& chat) {
    return {{"displayName", chat.contactName},
            {"chatId", chat.chatId ? QVariant(*chat.chatId) : QVariant()},
            {"peerUserId", chat.contactId},
            {"groupId", chat.isGroup && chat.chatId ? QVariant(*chat.chatId) : QVariant()},
            {"isGroup", chat.isGroup},
            {"initialBlocked", false},
            {"isNoteToSelf", chat.isNoteToSelf}};
}

void ChatOpener::open(Navigator& navigator, const ChatToOpen& chat, bool replaceScreen) const {
    const bool desktop = desktopLayout && desktopLayout();
    if (desktop && selectInSplitView) {
        selectInSplitView(selectionFor(chat));
        if (closeScreen) closeScreen();
        return;
    }
    if (replaceScreen) {
        if (closeScreen) {
            closeScreen();
        } else {
            navigator.pop();
        }
    }
    navigator.push(QStringLiteral("chat"), pageArgumentsFor(chat));
}

}  // namespace velm::app
