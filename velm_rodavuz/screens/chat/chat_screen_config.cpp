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
std::optional<QVariantMap> mapArgument(const QVariantMap& arguments, const QString& name) {
    const QVariant value = arguments.value(name);
    if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return value.toMap();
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
    c.sharedFiles = arguments.value(QStringLiteral("sharedFiles")).toList();
    c.sharedImagePath = firstText(arguments, {QStringLiteral("sharedImagePath")});
    c.sharedVideoPath = firstText(arguments, {QStringLiteral("sharedVideoPath")});
    c.sharedDocument = mapArgument(arguments, QStringLiteral("sharedDocument"));
    c.sharedContact = mapArgument(arguments, QStringLiteral("sharedContact"));
    c.scrollToMessageId = firstText(arguments, {QStringLiteral("scrollToMessageId")});
    c.initiallyBlocked = firstFlag(arguments, {QStringLiteral("initiallyBlocked"), QStringLiteral("initialBlocked")});
    c.isNoteToSelf = firstFlag(arguments, {QStringLiteral("isNoteToSelf")});
    c.inSplitView = arguments.contains(QStringLiteral("viewKey"));
    return c;
}

}  // namespace velm::app
