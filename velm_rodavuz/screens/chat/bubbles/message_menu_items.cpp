#include "velm_rodavuz/screens/chat/bubbles/message_menu_items.h"

#include "velm_chat/database/tables/messages_table.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_chat/utils/view_once_utils.h"

#include <QFileInfo>
#include <QVariantMap>

#include <algorithm>

namespace velm::app {

namespace {

bool offersSaveVoice(const chat::Message& m) {
    if (m.type != u"voice" && m.type != u"audio") return false;
    if (chat::view_once_utils::isViewOnceMessage(m.content)) return false;
    const QString path = m.mediaPath.value_or(QString()).trimmed();
    if (path.isEmpty()) return false;
    try {
        const QString file = chat::MediaPathResolver::resolve(path);
        return !file.isEmpty() && !file.startsWith(QLatin1String("http")) && QFileInfo(file).isFile();
    } catch (...) {
        return false;
    }
}

}  // namespace

MessageMenu messageMenuFor(const chat::Message& m, bool isMe, const std::optional<QString>& currentUserId,
                           const MenuCallbacks& cb) {
    MessageMenu menu;
    const QString content = m.content.value_or(QString());
    menu.canCopy = !content.isEmpty();
    const bool notesChat = currentUserId && m.conversationId == *currentUserId;
    menu.canDeleteForEveryone = isMe && m.status == u"sent" && !notesChat;
    menu.canReport = !isMe && cb.report;
    menu.showReactions = cb.reaction;
    menu.canInfo = isMe && cb.info;
    menu.canSaveVoice = offersSaveVoice(m);
    const QString download = m.downloadStatus.value_or(QString());
    menu.canSaveSticker = !isMe && m.type == u"sticker" && !m.mediaPath.value_or(QString()).isEmpty() &&
                          (download.isEmpty() || download == u"completed");
    menu.canForward = cb.forward && !chat::view_once_utils::isViewOnceMessage(m.content);
    menu.canEdit = cb.edit && chat::MessageService::canEditTextMessageLocally(m, currentUserId);
    if (menu.canEdit) menu.editHint = editWindowHint(chat::MessageService::remainingTextEditWindow(m, currentUserId));
    menu.canStar = !m.id.startsWith(QLatin1String("temp_"));
    menu.starred = m.isStarred;

    auto add = [&](bool shown, const char* key, const char* label, const char* glyph, bool destructive = false,
                   int fontSize = 14) {
        if (shown)
            menu.items.push_back(MenuItem{QLatin1String(key), QLatin1String(label), QLatin1String(glyph), destructive, fontSize});
    };
    add(cb.openInChat, "open_in_chat", "Open in chat", "chat_bubble_outline");
    add(cb.reply, "reply", "Reply", "reply");
    add(cb.select, "select", "Select", "checklist");
    add(menu.canCopy, "copy", "Copy", "copy");
    add(menu.canForward, "forward", "Forward", "forward");
    add(menu.canSaveVoice, "save_voice", "Save voice", "download");
    add(menu.canSaveSticker, "save_sticker", "Add to my stickers", "add");
    add(menu.canReport, "report", "Report", "flag", true);
    add(menu.canDeleteForEveryone, "delete_for_everyone", "Delete for everyone", "delete_forever", true, 13);
    add(true, "delete", "Delete for me", "delete", true);
    return menu;
}

int MessageMenu::estimatedHeight() const {
    int rows = 1;  // "Delete for me"
    for (const MenuItem& item : items)
        if (item.key != u"delete") ++rows;
    rows += int(canInfo) + int(canStar);
    return 48 * rows + (showReactions ? 49 : 0);
}

QVariantList MessageMenu::itemsForView() const {
    QVariantList out;
    for (const MenuItem& item : items)
        out.append(QVariantMap{{"key", item.key},
                               {"label", item.label},
                               {"glyph", item.glyph},
                               {"destructive", item.destructive},
                               {"fontSize", item.fontSize}});
    return out;
}

std::optional<QString> editWindowHint(const std::optional<std::chrono::microseconds>& remaining) {
    using namespace std::chrono;
    if (!remaining || *remaining > hours(2)) return std::nullopt;
    const qint64 minutes = duration_cast<std::chrono::minutes>(*remaining).count();
    if (minutes < 1) return QStringLiteral("expiring");
    if (minutes > 59) return QString::number(minutes / 60) + QStringLiteral("h left");
    return QString::number(minutes) + QStringLiteral("m left");
}

double menuPanelTop(double bubbleTop, double bubbleBottom, double panelHeight, double overlayHeight, double topInset,
                    double bottomInset, double keyboardInset) {
    const double minTop = topInset + 8;
    const double maxBottom = overlayHeight - keyboardInset;
    const double upper = std::clamp(maxBottom - panelHeight - bottomInset - 8, minTop, std::max(minTop, maxBottom));
    const double wanted = (bubbleTop + bubbleBottom) / 2 - panelHeight / 2;
    return std::clamp(wanted, minTop, upper);
}

double editPillTop(double bubbleTop, double bubbleBottom, double overlayHeight, double topInset, double bottomInset,
                   double keyboardInset) {
    constexpr double kPill = 38;
    const double minTop = topInset + 8;
    const double maxBottom = overlayHeight - keyboardInset;
    if (bubbleTop - 8 - kPill >= minTop) return bubbleTop - 8 - kPill;
    if (bubbleBottom + 8 + kPill <= maxBottom - bottomInset - 8) return bubbleBottom + 8;
    return minTop;
}

}  // namespace velm::app
