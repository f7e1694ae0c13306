#include "velm_rodavuz/screens/chat/chat_screen_config.h"

#include <QStringList>

namespace velm::app {

namespace {
std::optional<QString> firstText(const QVariantMap& arguments, const QStringList& names) {
    for (const QString& name : names) {
        const QString value = arguments.value(name).toString();
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}
bool firstFlag(const QVariantMap& arguments, const QStringList& names) {
    for (const QString& name : names)
        if (arguments.value(name).toBool()) return true;
    return false;
}
}  // namespace

ChatScreenConfig ChatScreenConfig::fromArguments(const QVariantMap& arguments) {
    ChatScreenConfig c;
    c.contactName = firstText(arguments, {QStringLiteral("contactName"), QStringLiteral("displayName")}).value_or(QString());
    c.chatId = firstText(arguments, {QStringLiteral("chatId")});
    c.contactId = firstText(arguments, {QStringLiteral("contactId"), QStringLiteral("peerId"), QStringLiteral("peerUserId")});
    c.groupId = firstText(arguments, {QStringLiteral("groupId")});
    c.isGroup = firstFlag(arguments, {QStringLiteral("isGroup")});
    c.sharedText = firstText(arguments, {QStringLiteral("sharedText")});
    c.scrollToMessageId = firstText(arguments, {QStringLiteral("scrollToMessageId")});
    c.initiallyBlocked = firstFlag(arguments, {QStringLiteral("initiallyBlocked"), QStringLiteral("initialBlocked")});
    c.isNoteToSelf = firstFlag(arguments, {QStringLiteral("isNoteToSelf")});
    c.inSplitView = arguments.contains(QStringLiteral("viewKey"));
    return c;
}

}  // namespace velm::app
