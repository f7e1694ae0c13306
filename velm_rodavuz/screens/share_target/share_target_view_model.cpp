#include "velm_rodavuz/screens/share_target/share_target_view_model.h"

#include "velm_chat/utils/vcard_reader.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>

namespace velm::app {

namespace {

constexpr int kPreviewTextChars = 300;
constexpr int kPreviewImages = 6;

std::optional<QString> textArgument(const QVariantMap& arguments, const char* name) {
    const QString value = arguments.value(QLatin1String(name)).toString();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

SharedHandoff unavailable(const QString& why) {
    return SharedHandoff{QStringLiteral("unavailable"), {}, QStringLiteral("Nothing to share"), why, {}};
}

QString countText(int count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

SharedHandoff contactHandoff(const QString& path) {
    QFile file(path);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > chat::vcard_reader::kMaxBytes || !file.open(QIODevice::ReadOnly))
        return unavailable(QStringLiteral("The contact card could not be read."));
    const std::optional<chat::vcard_reader::VCardContact> card =
        chat::vcard_reader::read(file.read(chat::vcard_reader::kMaxBytes + 1));
    if (!card) return unavailable(QStringLiteral("The contact card could not be read."));
    QVariantList phones;
    for (const QString& phone : card->phones) phones << phone;
    QVariantMap contact{{"phones", phones}};
    if (!card->name.isEmpty()) contact.insert(QStringLiteral("name"), card->name);
    const QString detail = card->phones.isEmpty() ? QStringLiteral("No phone numbers") : card->phones.join(QStringLiteral(", "));
    return SharedHandoff{QStringLiteral("contact"), {{"sharedContact", contact}},
                         card->name.isEmpty() ? QStringLiteral("Contact") : card->name, detail, {}};
}

SharedHandoff fileHandoff(const QString& path, const std::optional<QString>& mimeType) {
    const QString mime = mimeType.value_or(QString()).toLower();
    if (mime == QLatin1String("text/vcard") || mime == QLatin1String("text/x-vcard") ||
        path.toLower().endsWith(QLatin1String(".vcf")))
        return contactHandoff(path);
    const QFileInfo info(path);
    if (!info.isFile()) return unavailable(QStringLiteral("The shared file is no longer available."));
    const QString size = media_bubble_rules::formatFileSize(info.size());
    if (mime.startsWith(QLatin1String("image/")))
        return SharedHandoff{QStringLiteral("image"), {{"sharedImagePath", path}}, info.fileName(), size,
                             {QUrl::fromLocalFile(path).toString()}};
    if (mime.startsWith(QLatin1String("video/")))
        return SharedHandoff{QStringLiteral("video"), {{"sharedVideoPath", path}}, info.fileName(), size, {}};
    const QString type = mime.isEmpty() ? QStringLiteral("application/octet-stream") : mime;
    const QVariantMap document{
        {"path", path}, {"fileName", info.fileName()}, {"mimeType", type}, {"fileSize", QVariant(qint64(info.size()))}};
    return SharedHandoff{QStringLiteral("document"), {{"sharedDocument", document}}, info.fileName(),
                         size + QStringLiteral(" · ") + type, {}};
}

SharedHandoff mediaHandoff(const QVariantList& items) {
    QVariantList files;
    QStringList images;
    int photos = 0;
    for (const QVariant& item : items) {
        const QVariantMap m = item.toMap();
        const QString path = m.value(QStringLiteral("path")).toString();
        if (path.isEmpty()) continue;
        const bool isImage = m.value(QStringLiteral("isImage")).toBool();
        files << QVariantMap{{"path", path}, {"isImage", isImage}};
        if (isImage) {
            ++photos;
            if (images.size() < kPreviewImages) images << QUrl::fromLocalFile(path).toString();
        }
    }
    if (files.isEmpty()) return unavailable(QStringLiteral("The shared files are no longer available."));
    const int videos = int(files.size()) - photos;
    QStringList parts;
    if (photos > 0) parts << countText(photos, "photo", "photos");
    if (videos > 0) parts << countText(videos, "video", "videos");
    return SharedHandoff{QStringLiteral("media"), {{"sharedFiles", files}}, countText(int(files.size()), "item", "items"),
                         parts.join(QStringLiteral(", ")), images};
}

}  // namespace

SharedContent SharedContent::fromArguments(const QVariantMap& arguments) {
    SharedContent c;
    c.filePath = textArgument(arguments, "sharedFilePath");
    c.text = textArgument(arguments, "sharedText");
    c.mimeType = textArgument(arguments, "mimeType");
    c.mediaItems = arguments.value(QStringLiteral("mediaItems")).toList();
    return c;
}

SharedHandoff handoffFor(const SharedContent& content) {
    if (!content.mediaItems.isEmpty()) return mediaHandoff(content.mediaItems);
    if (content.text && !content.text->trimmed().isEmpty()) {
        const QString& text = *content.text;
        const bool link = text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
        return SharedHandoff{QStringLiteral("text"), {{"sharedText", text}}, link ? QStringLiteral("Link") : QStringLiteral("Text"),
                             text.left(kPreviewTextChars), {}};
    }
    if (content.filePath) return fileHandoff(*content.filePath, content.mimeType);
    return unavailable(QStringLiteral("Nothing was shared."));
}

ShareTargetViewModel::ShareTargetViewModel(ShareTargetActions actions, const SharedContent& content, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), handoff_(handoffFor(content)) {
    actions_.conversations = withDefaultForwardServices(std::move(actions_.conversations));
    owner_ = actions_.conversations.currentUserId();
    chats_ = pickableConversations(actions_.conversations);
}

QVariantList ShareTargetViewModel::rows() const {
    QVariantList out;
    const QString query = query_.trimmed().toLower();
    for (const auto& [chat, label] : chats_) {
        if (!query.isEmpty() && !label.toLower().contains(query)) continue;
        const bool notes = owner_ && chat.id == *owner_;
        const bool group = chat.type == QLatin1String("group");
        // The same colours as the person's disc in the conversation list.
        const AvatarColorScheme& colours =
            colorful_avatar::schemeFor(group || notes ? chat.id : chat.participantId.value_or(chat.id));
        out << QVariantMap{{"id", chat.id},
                           {"title", label},
                           {"subtitle", notes ? QStringLiteral("Only you") : group ? QStringLiteral("Group") : QString()},
                           {"initial", colorful_avatar::initialFor(label)},
                           {"avatarBackground", colours.background},
                           {"avatarForeground", colours.foreground},
                           {"isGroup", group},
                           {"isNoteToSelf", notes}};
    }
    return out;
}

QString ShareTargetViewModel::emptyText() const {
    if (chats_.empty()) return QStringLiteral("No conversations yet");
    return query_.trimmed().isEmpty() ? QString() : QStringLiteral("No conversations match \"") + query_.trimmed() + "\"";
}

void ShareTargetViewModel::setQuery(const QString& text) {
    if (text == query_) return;
    query_ = text;
    Q_EMIT changed();
}

void ShareTargetViewModel::pick(const QString& chatId) {
    if (picked_ || !canShare()) return;
    const auto it = std::find_if(chats_.begin(), chats_.end(), [&](const auto& c) { return c.first.id == chatId; });
    if (it == chats_.end()) return;
    picked_ = true;
    // Another account since the screen opened: its conversations are not this one's.
    if (actions_.conversations.currentUserId() != owner_) {
        Logger::warning(QStringLiteral("📤 SHARE: the account changed since the share opened - nothing is handed on"));
        if (actions_.opener.closeScreen) actions_.opener.closeScreen();
        return;
    }
    const chat::Chat& chat = it->first;
    ChatToOpen target;
    target.chatId = chat.id;
    target.contactName = it->second;
    target.isGroup = chat.type == QLatin1String("group");
    target.isNoteToSelf = owner_ && chat.id == *owner_;
    if (!target.isGroup) target.contactId = chat.participantId.value_or(target.isNoteToSelf ? *owner_ : QString());
    Logger::info(QStringLiteral("📤 SHARE: Sharing ") + handoff_.kind + QStringLiteral(" to chat ") + chat.id);
    const bool desktop = actions_.opener.desktopLayout && actions_.opener.desktopLayout();
    if (desktop && actions_.opener.selectInSplitView) {
        QVariantMap selection = ChatOpener::selectionFor(target);
        selection.insert(handoff_.chatArguments);
        actions_.opener.selectInSplitView(selection);
        if (actions_.opener.closeScreen) actions_.opener.closeScreen();
        return;
    }
    Navigator& nav = actions_.navigator();
    if (actions_.opener.closeScreen) actions_.opener.closeScreen();
    QVariantMap arguments = ChatOpener::pageArgumentsFor(target);
    arguments.insert(handoff_.chatArguments);
    nav.push(QStringLiteral("chat"), arguments);
}

}  // namespace velm::app
