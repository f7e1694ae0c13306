#include "velm_rodavuz/screens/chat/message_context_menu.h"

#include "velm_rodavuz/screens/chat/bubbles/reaction_chips.h"

namespace velm::app {

namespace {
// The one open menu of the process.
QPointer<MessageContextMenu>& openSlot() {
    static QPointer<MessageContextMenu> slot;
    return slot;
}
}  // namespace

MessageContextMenu::MessageContextMenu(MessageMenuActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

MessageContextMenu::~MessageContextMenu() = default;

QStringList MessageContextMenu::quickEmoji() const { return quickReactionEmoji(); }

void MessageContextMenu::openFor(const chat::Message& message, bool isMe, const std::optional<QString>& currentUserId,
                                 const MenuCallbacks& callbacks, QRectF bubble, QSizeF overlay,
                                 BubbleCorners holeCorners) {
    dismissOpen();
    message_ = message;
    isMe_ = isMe;
    menu_ = messageMenuFor(message, isMe, currentUserId, callbacks);
    hole_ = bubble;
    holeCorners_ = holeCorners;
    panelTop_ = menuPanelTop(bubble.top(), bubble.bottom(), menu_.estimatedHeight(), overlay.height());
    pillTop_ = editPillTop(bubble.top(), bubble.bottom(), overlay.height());
    open_ = true;
    openSlot() = this;
    Q_EMIT changed();
}

void MessageContextMenu::dismissOpen() {
    if (QPointer<MessageContextMenu> open = openSlot()) open->dismiss();
}

void MessageContextMenu::dismiss() {
    if (openSlot() == this) openSlot() = nullptr;
    if (!open_) return;
    open_ = false;
    Q_EMIT changed();
}

void MessageContextMenu::choose(const QString& key) {
    if (!open_) return;
    const chat::Message m = message_;
    const MessageMenu menu = menu_;
    const bool isMe = isMe_;
    const MessageMenuActions actions = actions_;
    dismiss();
    auto shown = [&](const QString& k) {
        for (const MenuItem& item : menu.items)
            if (item.key == k) return true;
        return false;
    };
    if (key == u"star") {
        if (menu.canStar && actions.star) actions.star(m, !menu.starred);
        return;
    }
    if (key == u"message_info") {
        if (menu.canInfo && actions.info) actions.info(m);
        return;
    }
    if (!shown(key)) return;
    if (key == u"reply" && actions.reply) actions.reply(m);
    else if (key == u"copy" && actions.copy) actions.copy(m);
    else if (key == u"delete" && actions.deleteForMe) actions.deleteForMe(m, isMe);
    else if (key == u"delete_for_everyone" && actions.deleteForEveryone) actions.deleteForEveryone(m);
    else if (key == u"save_voice" && actions.saveVoice) actions.saveVoice(m);
    else if (key == u"save_sticker" && actions.saveSticker) actions.saveSticker(m);
    else if (key == u"select" && actions.select) actions.select(m);
    else if (key == u"forward" && actions.forward) actions.forward(m);
    else if (key == u"report" && actions.report) actions.report(m);
}

void MessageContextMenu::react(const QString& emoji) {
    if (!open_ || !menu_.showReactions) return;
    const QString id = message_.id;
    const auto react = actions_.react;
    dismiss();
    if (react) react(id, emoji);
}

void MessageContextMenu::moreReactions() {
    if (!open_ || !showMoreReactions()) return;
    const QString id = message_.id;
    const auto more = actions_.moreReactions;
    dismiss();
    more(id);
}

void MessageContextMenu::edit() {
    if (!open_ || !menu_.canEdit) return;
    const chat::Message m = message_;
    const auto edit = actions_.edit;
    dismiss();
    if (edit) edit(m);
}

}  // namespace velm::app
