/*
 * Turns the shared content into one handoff record at construction and, after a pick, merges that
 * record's arguments into the opening of the chosen conversation. The account and its
 * conversations are read once; typing adds a delayed server search, and the lists the view reads
 * are rebuilt from this state whenever the changed signal fires. Both kinds of pick end in
 * openChat, which first sends a picture through compression and back, then checks size and account
 * before opening. The coroutines hold a guarded pointer, because the screen can be gone when they
 * resume.
 */
#include "velm_rodavuz/screens/share_target/share_target_view_model.h"

#include "core/async.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/user_search.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_chat/utils/vcard_reader.h"
#include "velm_rodavuz/screens/chat/forward_pick_list.h"
#include "velm_rodavuz/screens/conversations/conversation_row.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/screens/chat/bubbles/media_bubble_rules.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/image_send_compressor.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace velm::app {

namespace {

constexpr int kPreviewTextChars = 300;
constexpr int kPreviewImages = 6;
// The limits are counted in units of 1048576 bytes, so 30 admits a file of up to 31457280 bytes.
constexpr int kImageLimitMb = 30;
constexpr int kVideoLimitMb = 200;
constexpr int kDocumentLimitMb = 45;
constexpr double kBytesPerMb = 1048576.0;

// A missing argument and an empty string both come back as none, so callers need only test for
// presence.
std::optional<QString> textArgument(const QVariantMap& arguments, const char* name) {
    const QString value = arguments.value(QLatin1String(name)).toString();
    if (value.isEmpty()) return std::nullopt;
    return value;
}

// The empty argument map is what matters here: it makes canShare() false, and pick and pickUser
// then refuse to run. The reason becomes the preview's detail text.
SharedHandoff unavailable(const QString& why) {
    return SharedHandoff{QStringLiteral("unavailable"), {}, QStringLiteral("Nothing to share"), why, {}};
}

QString countText(int count, const char* one, const char* many) {
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

// The argument is either the path of a card file or the card's own text. An existing file wins;
// otherwise the string has to contain the vCard opening line to be taken as a body.
SharedHandoff contactHandoff(const QString& path) {
    QByteArray body;
    const QFileInfo info(path);
    if (info.isFile()) {
        QFile file(path);
        if (info.size() > chat::vcard_reader::kMaxBytes || !file.open(QIODevice::ReadOnly))
            return unavailable(QStringLiteral("Could not read shared contact."));
        // The read is bounded even if the file grew after the size check, and the one extra byte
        // keeps such a body longer than the limit instead of cutting it to a length that looks
        // allowed.
        body = file.read(chat::vcard_reader::kMaxBytes + 1);
    } else if (path.contains(QLatin1String("BEGIN:VCARD"))) {
        body = path.toUtf8();
    } else {
        Logger::error(QStringLiteral("SHARE: vCard payload is neither a file nor inline body: ") + info.fileName());
        return unavailable(QStringLiteral("Could not read shared contact."));
    }
    const std::optional<chat::vcard_reader::VCardContact> card = chat::vcard_reader::read(body);
    if (!card) {
        Logger::error(QStringLiteral("SHARE: vCard contained no contacts"));
        return unavailable(QStringLiteral("Shared contact is empty."));
    }
    // One number written two ways ("+1 (23) 4-5", "+123 45") is sent once, as first written.
    QVariantList phones;
    QStringList shown;
    QSet<QString> keys;
    static const QRegularExpression notDialled(QStringLiteral("[^0-9+]"));
    for (const QString& phone : card->phones) {
        const QString trimmed = phone.trimmed();
        // The key exists only for comparing; the number itself is handed on trimmed but otherwise
        // as written. An entry such as "n/a" leaves an empty key and is skipped. "0012345" and
        // "+12345" keep different keys, so both are sent.
        const QString key = QString(trimmed).remove(notDialled);
        if (key.isEmpty() || keys.contains(key)) continue;
        keys.insert(key);
        phones << trimmed;
        shown << trimmed;
    }
    if (phones.isEmpty()) return unavailable(QStringLiteral("Shared contact has no phone number — nothing to send."));
    const QString name = card->name.trimmed().isEmpty() ? QStringLiteral("Contact") : card->name.trimmed();
    const QVariantMap contact{{"name", name}, {"phones", phones}};
    return SharedHandoff{QStringLiteral("contact"), {{"sharedContact", contact}}, name, shown.join(QStringLiteral(", ")), {}};
}

SharedHandoff fileHandoff(const QString& path, const std::optional<QString>& mimeType) {
    // The types are compared as given: "Image/PNG" is no image type.
    const QString mime = mimeType.value_or(QString());
    // This test stands before the file check because a vCard payload may be inline text, which
    // would fail as a missing file. The extension alone is enough, in any letter case: "CARD.VCF"
    // without a type is still read as a contact.
    if (mime == QLatin1String("text/vcard") || mime == QLatin1String("text/x-vcard") ||
        path.toLower().endsWith(QLatin1String(".vcf")))
        return contactHandoff(path);
    const QFileInfo info(path);
    if (!info.isFile()) return unavailable(QStringLiteral("The shared file is no longer available."));
    const QString size = media_bubble_rules::formatFileSize(info.size());
    if (mime.startsWith(QLatin1String("image/")))
        return SharedHandoff{QStringLiteral("image"), {{"sharedImagePath", path}}, info.fileName(), size,
                             {QUrl::fromLocalFile(path).toString()}, info.size(), kImageLimitMb};
    if (mime.startsWith(QLatin1String("video/")))
        return SharedHandoff{QStringLiteral("video"), {{"sharedVideoPath", path}}, info.fileName(), size, {}, info.size(),
                             kVideoLimitMb};
    // Whatever is neither image nor video by its type ends here. A photo that arrives without a
    // type is therefore sent as a document, under the 45 MB limit and not the 30 MB one, and is
    // not compressed.
    const QString type = mime.isEmpty() ? QStringLiteral("application/octet-stream") : mime;
    const QVariantMap document{
        {"path", path}, {"fileName", info.fileName()}, {"mimeType", type}, {"fileSize", QVariant(qint64(info.size()))}};
    return SharedHandoff{QStringLiteral("document"), {{"sharedDocument", document}}, info.fileName(),
                         size + QStringLiteral(" · ") + type, {}, info.size(), kDocumentLimitMb};
}

// Entries without a path are dropped, and an entry not marked as an image counts as a video. Eight
// photos and two videos give the title "10 items", the detail "8 photos, 2 videos" and six preview
// pictures, while all ten files are handed on. No size or limit is set, so tooLargeText lets the
// list through.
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

// Stands in for findUsers when the caller of the view model supplied none.
QCoro::Task<QList<QJsonObject>> usersOnServer(QString text) {
    auto finding = chat::user_search::findByUsernameContaining(chat::direct_backend::client(), std::move(text),
                                                               ShareTargetViewModel::kMaxUserRows);
    QList<QJsonObject> rows = co_await std::move(finding);
    co_return rows;
}

// Waits for the dialog and drops its answer, which leaves a task without a result for core::start
// to run.
QCoro::Task<> askedOnce(DialogService* dialogs, DialogRequest request) {
    auto asking = dialogs->ask(std::move(request));
    co_await std::move(asking);
}

// Falls back from the resolved label to the bare username and then to "Chat", so a row always has
// text to show and to open the conversation under.
QString userLabel(const QJsonObject& row) {
    const QString username = forward_pick_list::fieldOf(row, "username");
    const std::optional<QString> label = chat::user_display_name::resolveRenderableUserLabel(
        forward_pick_list::fieldOf(row, "display_name"), username);
    if (label) return *label;
    return username.isEmpty() ? QStringLiteral("Chat") : username;
}

}  // namespace

std::optional<QString> tooLargeText(const SharedHandoff& handoff) {
    if (handoff.limitMb <= 0) return std::nullopt;
    // The unrounded size is compared and only the message is rounded: a file one byte over 30 MB
    // is refused with the text "30.0 MB".
    const double mb = double(handoff.bytes) / kBytesPerMb;
    if (mb <= handoff.limitMb) return std::nullopt;
    return QStringLiteral("File size is ") + QString::number(mb, 'f', 1) + QStringLiteral(" MB. Maximum allowed size is ") +
           QString::number(handoff.limitMb) + QStringLiteral(" MB.\n\nPlease select a smaller file.");
}

SharedContent SharedContent::fromArguments(const QVariantMap& arguments) {
    SharedContent c;
    c.filePath = textArgument(arguments, "sharedFilePath");
    c.text = textArgument(arguments, "sharedText");
    c.mimeType = textArgument(arguments, "mimeType");
    c.mediaItems = arguments.value(QStringLiteral("mediaItems")).toList();
    return c;
}

SharedHandoff handoffFor(const SharedContent& content) {
    // When several kinds of content arrive together, the media list wins over text, and text over
    // a single file. Text made only of whitespace does not count, so a file that comes with a
    // blank caption is still shared as a file.
    if (!content.mediaItems.isEmpty()) return mediaHandoff(content.mediaItems);
    if (content.text && !content.text->trimmed().isEmpty()) {
        const QString& text = *content.text;
        // The test looks at the untrimmed text, so a link with a leading space is titled "Text".
        // The title affects the preview only; the whole text is handed on, although the preview
        // stops at 300 characters.
        const bool link = text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
        return SharedHandoff{QStringLiteral("text"), {{"sharedText", text}}, link ? QStringLiteral("Link") : QStringLiteral("Text"),
                             text.left(kPreviewTextChars), {}};
    }
    if (content.filePath) return fileHandoff(*content.filePath, content.mimeType);
    return unavailable(QStringLiteral("Nothing was shared."));
}

// The handoff is built here once, which is why the preview properties can be constant even though
// a picture's path and size are replaced later.
ShareTargetViewModel::ShareTargetViewModel(ShareTargetActions actions, const SharedContent& content, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), handoff_(handoffFor(content)) {
    // The missing services have to be filled in first, since the user id, the conversation list
    // and the row views below are all taken from them.
    actions_.conversations = withDefaultForwardServices(std::move(actions_.conversations));
    if (!actions_.findUsers) actions_.findUsers = usersOnServer;
    // Shared pictures always go at the standard tier.
    if (!actions_.compressImage)
        actions_.compressImage = [](QString path) { return image_send_compressor::compress(std::move(path), false); };
    owner_ = actions_.conversations.currentUserId();
    // A snapshot: conversations that arrive while the screen is open are not added. The list
    // belongs to the account in owner_, which openChat compares with the current one before
    // handing anything on.
    chats_ = pickableConversations(actions_.conversations);
    views_ = new forward_pick_list::RowViews(actions_.conversations, this);
    connect(views_, &forward_pick_list::RowViews::changed, this, &ShareTargetViewModel::changed);
}

// The timer's callback holds a plain pointer to this object, so a pending search must be cancelled
// before the object goes.
ShareTargetViewModel::~ShareTargetViewModel() { debounce_.cancel(); }

// Builds every matching row anew on each call, in the order of the snapshot; the header and
// empty-text getters call it too, so its cost counts more than once per change.
QVariantList ShareTargetViewModel::rows() const {
    QVariantList out;
    const QString query = trimmedQuery();
    // The rows of the conversation list: the person's current name, the last message, its
    // time, the unread count and the picture.
    RowContext context;
    context.currentUserId = owner_;
    context.now = core::DateTime::now();
    context.user = [this](const QString& userId) { return views_->peer(userId); };
    for (const auto& [chat, label] : chats_) {
        if (!forward_pick_list::matches(actions_.conversations, chat, label, query, true)) continue;
        // The note to self is recognised by a conversation id equal to the account's own id.
        // Without a signed-in user no row qualifies.
        const bool notes = owner_ && chat.id == *owner_;
        const bool group = chat.type == QLatin1String("group");
        const ChatListTileData tile = buildConversationRow(chat, context);
        const bool loading = tile.kind == ConversationRowKind::directLoading;
        QString title = notes || group ? openName(chat, label) : tile.title;
        // A person whose row is ready but whose name is still loading gets an empty title and this
        // flag. The title is cleared before the initial is worked out, so no letter is derived
        // from a provisional name.
        const bool placeholder = !notes && !group && !loading && tile.nameLoading;
        if (placeholder) title.clear();
        // Stays null for the note to self and for loading rows; the initial and the two colours
        // are supplied for every row regardless.
        QObject* avatar = nullptr;
        if (group) avatar = views_->groupAvatar(chat.id, title, chat.avatarUrl);
        else if (!notes && !loading) avatar = views_->userAvatar(tile.avatarKey, tile.username);
        // The same colours as the person's disc in the conversation list.
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(group || notes ? chat.id : tile.avatarKey);
        out << QVariantMap{{"id", chat.id},
                           {"title", title},
                           {"placeholder", placeholder},
                           {"loading", loading},
                           {"subtitle", loading ? QString() : tile.preview},
                           {"time", loading ? QString() : tile.timeText},
                           {"unreadCount", loading ? 0 : tile.unreadCount},
                           {"state", loading ? QStringLiteral("loading") : QStringLiteral("ready")},
                           {"avatar", QVariant::fromValue<QObject*>(avatar)},
                           {"initial", colorful_avatar::initialFor(title)},
                           {"background", colours.background},
                           {"foreground", colours.foreground},
                           {"isGroup", group},
                           {"isNoteToSelf", notes}};
    }
    return out;
}

QString ShareTargetViewModel::openName(const chat::Chat& chat, const QString& label) const {
    // The note to self keeps the label it was listed with, instead of being named like a contact.
    if (owner_ && chat.id == *owner_) return label;
    if (chat.type == QLatin1String("group")) {
        const QString name = chat.name.value_or(QString()).trimmed();
        return name.isEmpty() ? QStringLiteral("Group Chat") : name;
    }
    RowContext context;
    context.currentUserId = owner_;
    context.user = [this](const QString& userId) { return views_->peer(userId); };
    return buildConversationRow(chat, context).openName;
}

QVariantList ShareTargetViewModel::people() const {
    QVariantList out;
    // Results are hidden while a search runs, so an older answer is not offered beside newer text.
    if (trimmedQuery().isEmpty() || searching_) return out;
    for (int i = 0; i < results_.size(); ++i) {
        const QJsonObject& row = results_[i];
        const QString label = userLabel(row);
        const AvatarColorScheme& colours = colorful_avatar::schemeFor(forward_pick_list::fieldOf(row, "id"));
        // The index is the position in results_, which pickUser takes back to find the same
        // person.
        out << QVariantMap{{"index", i},
                           {"name", label},
                           {"username", forward_pick_list::fieldOf(row, "username")},
                           {"initial", colorful_avatar::initialFor(label)},
                           {"avatarBackground", colours.background},
                           {"avatarForeground", colours.foreground}};
    }
    return out;
}

// With an empty query the first test already decides, and the rows are not built just for the
// header.
bool ShareTargetViewModel::showConversationsHeader() const { return !trimmedQuery().isEmpty() && !rows().isEmpty(); }

bool ShareTargetViewModel::showPeopleHeader() const {
    return !trimmedQuery().isEmpty() && (searching_ || !results_.isEmpty());
}

QString ShareTargetViewModel::emptyText() const {
    const QString query = trimmedQuery();
    if (chats_.empty() && query.isEmpty()) return QStringLiteral("No conversations yet");
    // The rows are tested last, so the list is not rebuilt while a search is running or when
    // people were found.
    if (!query.isEmpty() && !searching_ && results_.isEmpty() && rows().isEmpty()) return QStringLiteral("No results found");
    return QString();
}

void ShareTargetViewModel::setQuery(const QString& text) {
    if (text == query_) return;
    query_ = text;
    debounce_.cancel();
    const QString trimmed = text.trimmed();
    // Raising the number on every change makes the answers of all earlier searches stale,
    // including one already under way that cancelling the timer cannot stop.
    ++generation_;
    // The length is taken after trimming, so "a " starts no search. The flag must be cleared here
    // because a search in flight will find its number outdated and return without clearing it.
    // From two characters on, the old results stay until the next answer replaces them.
    if (trimmed.size() < kMinSearchChars) {
        results_.clear();
        searching_ = false;
    } else {
        const int generation = generation_;
        // The text and number are captured by value, so the search runs for the query that set the
        // timer.
        debounce_ = core::clock().singleShot(kSearchDelayMs, [this, trimmed, generation]() {
            searching_ = true;
            Q_EMIT changed();
            core::start(searchUsers(QPointer<ShareTargetViewModel>(this), trimmed, generation),
                        QStringLiteral("share user search"));
        });
    }
    Q_EMIT changed();
}

// A QCoro task runs at once up to its first suspension, so self is still alive when the search is
// started. After the await it may be null and has to be tested before any member is touched.
QCoro::Task<> ShareTargetViewModel::searchUsers(QPointer<ShareTargetViewModel> self, QString text, int generation) {
    QList<QJsonObject> rows;
    try {
        auto finding = self->actions_.findUsers(text);
        rows = co_await std::move(finding);
    } catch (...) {
        Logger::error(QStringLiteral("SHARE: Error searching users: ") + core::currentExceptionText());
        // A failed search goes on as an empty answer, which ends the searching state and removes
        // the older results.
        rows.clear();
    }
    // A slower, older search must not replace the answer to what is typed now.
    if (!self || generation != self->generation_) co_return;
    // People who already have a direct conversation in the snapshot are left out of the results,
    // as is the signed-in user. They can be reached through the conversation rows, and nobody is
    // listed twice.
    QSet<QString> peers;
    for (const auto& [chat, label] : self->chats_)
        if (chat.type != QLatin1String("group") && chat.participantId) peers.insert(*chat.participantId);
    self->results_.clear();
    QStringList ids;
    for (const QJsonObject& row : rows) {
        const QString id = forward_pick_list::fieldOf(row, "id");
        if (id.isEmpty() || peers.contains(id) || (self->owner_ && id == *self->owner_)) continue;
        self->results_ << row;
        ids << id;
    }
    self->searching_ = false;
    Q_EMIT self->changed();
    // Only the rows that were kept have their pictures synchronised, and only if the service is
    // present.
    if (self->actions_.conversations.syncAvatars) self->actions_.conversations.syncAvatars(ids);
}

void ShareTargetViewModel::pick(const QString& chatId) {
    // Both guards come before the lookup, and picked_ is set only once the conversation is found,
    // so an unknown id does not use up the one pick.
    if (picked_ || !canShare()) return;
    const auto it = std::find_if(chats_.begin(), chats_.end(), [&](const auto& c) { return c.first.id == chatId; });
    if (it == chats_.end()) return;
    picked_ = true;
    const chat::Chat& chat = it->first;
    ChatToOpen target;
    target.chatId = chat.id;
    target.contactName = openName(chat, it->second);
    target.isGroup = chat.type == QLatin1String("group");
    target.isNoteToSelf = owner_ && chat.id == *owner_;
    // A group gets no contact id. For the note to self without a participant the account's own id
    // is used; reading owner_ is sound there because isNoteToSelf is true only when it holds a
    // value.
    if (!target.isGroup) target.contactId = chat.participantId.value_or(target.isNoteToSelf ? *owner_ : QString());
    openChat(target);
}

void ShareTargetViewModel::pickUser(int resultIndex) {
    if (picked_ || busy_ || !canShare() || resultIndex < 0 || resultIndex >= results_.size()) return;
    // Taken as a copy, because a search that finishes while the conversation is being made
    // replaces results_.
    const QJsonObject person = results_[resultIndex];
    Logger::info(QStringLiteral("📤 SHARE: New user selected: ") + userLabel(person) + QStringLiteral(" (") +
                 forward_pick_list::fieldOf(person, "id") + QStringLiteral(")"));
    busy_ = true;
    Q_EMIT changed();
    core::start(openUserChat(QPointer<ShareTargetViewModel>(this), person), QStringLiteral("share to new user"));
}

// Gets or makes the conversation first and claims the pick only after that succeeded, so a failure
// leaves the screen ready for another try.
QCoro::Task<> ShareTargetViewModel::openUserChat(QPointer<ShareTargetViewModel> self, QJsonObject person) {
    QString chatId;
    QString error;
    try {
        // The server's conversation of the pair: a local stand-in id would not fit the chat's id.
        auto making = self->actions_.conversations.directChatWith(person);
        chatId = co_await std::move(making);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self) co_return;
    self->busy_ = false;
    Q_EMIT self->changed();
    // An exception and an empty id are handled as the same failure; the latter brings no message
    // of its own and gets "no conversation".
    if (chatId.isEmpty()) {
        if (error.isEmpty()) error = QStringLiteral("no conversation");
        Logger::error(QStringLiteral("📤 SHARE: Error handling new user selection: ") + error);
        if (self->actions_.snacks)
            self->actions_.snacks->show(QStringLiteral("Failed to prepare file: ") + error, SnackBarHost::kDefaultDurationMs,
                                        SnackTone::Error);
        co_return;
    }
    // pick does not look at busy_, so a listed conversation may have been chosen while this one
    // was being made. The earlier choice stands.
    if (self->picked_) co_return;
    self->picked_ = true;
    ChatToOpen target;
    target.chatId = chatId;
    target.contactId = forward_pick_list::fieldOf(person, "id");
    target.contactName = userLabel(person);
    self->openChat(target);
}

// Runs between two calls of openChat: the first starts it, and the second, made at its end, finds
// the picture prepared and goes on to the checks. picked_ stays set meanwhile, which blocks
// further picks.
QCoro::Task<> ShareTargetViewModel::prepareImageThenOpen(QPointer<ShareTargetViewModel> self, ChatToOpen target) {
    const QString source = self->handoff_.chatArguments.value(QStringLiteral("sharedImagePath")).toString();
    // The dialog service has a guarded pointer of its own, since the progress dialog must be
    // closed even when self has become null. A handle of 0 means that no dialog was shown.
    QPointer<DialogService> dialogs(self->actions_.dialogs);
    const int progress = dialogs ? dialogs->showProgress(DialogRequest{QString(), QStringLiteral("Preparing image..."), {},
                                                                       false, QStringLiteral("progress")})
                                 : 0;
    self->busy_ = true;
    Q_EMIT self->changed();
    Logger::info(QStringLiteral("📤 SHARE: Compressing image..."));
    QString path;
    try {
        auto compressing = self->actions_.compressImage(source);
        path = co_await std::move(compressing);
    } catch (...) {
        Logger::error(QStringLiteral("📤 SHARE: Compression error: ") + core::currentExceptionText());
        path.clear();
    }
    // Closed even when the screen went meanwhile: nothing else would take it away.
    if (dialogs && progress) dialogs->closeProgress(progress);
    if (!self) co_return;
    self->busy_ = false;
    Q_EMIT self->changed();
    if (path == source) Logger::info(QStringLiteral("📤 SHARE: Compression fell back to the original"));
    const QFileInfo prepared(path);
    // This also catches a compression that threw, as its path was emptied above. Releasing picked_
    // lets the user choose again.
    if (path.isEmpty() || !prepared.isFile()) {
        self->picked_ = false;
        if (self->actions_.snacks)
            self->actions_.snacks->show(QStringLiteral("Failed to process image"), SnackBarHost::kDefaultDurationMs,
                                        SnackTone::Error);
        co_return;
    }
    // Path and size are replaced together, so the limit applies to the file that is really sent: a
    // 34 MB photo compressed to 2 MB passes. The flag keeps openChat from compressing again, also
    // on a later pick after a refusal.
    self->handoff_.chatArguments.insert(QStringLiteral("sharedImagePath"), path);
    self->handoff_.bytes = prepared.size();
    self->imagePrepared_ = true;
    self->openChat(target);
}

void ShareTargetViewModel::openChat(const ChatToOpen& target) {
    if (handoff_.kind == QLatin1String("image") && !imagePrepared_) {
        // The target is copied into the coroutine, because the caller's local variable is gone by
        // the time compression ends.
        core::start(prepareImageThenOpen(QPointer<ShareTargetViewModel>(this), target), QStringLiteral("share image"));
        return;
    }
    if (const std::optional<QString> tooLarge = tooLargeText(handoff_)) {
        // The screen stays for a smaller file or another pick.
        picked_ = false;
        if (actions_.dialogs) {
            DialogRequest request;
            request.title = QStringLiteral("File Too Large");
            request.message = *tooLarge;
            request.actions = {QStringLiteral("OK")};
            core::start(askedOnce(actions_.dialogs, std::move(request)), QStringLiteral("share size dialog"));
        }
        return;
    }
    // Another account since the screen opened: its conversations are not this one's.
    if (actions_.conversations.currentUserId() != owner_) {
        Logger::warning(QStringLiteral("📤 SHARE: the account changed since the share opened - nothing is handed on"));
        if (actions_.opener.closeScreen) actions_.opener.closeScreen();
        return;
    }
    Logger::info(QStringLiteral("📤 SHARE: Sharing ") + handoff_.kind + QStringLiteral(" to chat ") + target.chatId.value_or(QString()));
    const bool desktop = actions_.opener.desktopLayout && actions_.opener.desktopLayout();
    // Both conditions are needed; a desktop layout without a split view callback falls through to
    // the "chat" page.
    if (desktop && actions_.opener.selectInSplitView) {
        QVariantMap selection = ChatOpener::selectionFor(target);
        // Merging into the selection lets the shared content travel with the conversation's own
        // fields; on an equal key the handoff's value wins.
        selection.insert(handoff_.chatArguments);
        actions_.opener.selectInSplitView(selection);
        if (actions_.opener.closeScreen) actions_.opener.closeScreen();
        return;
    }
    // The navigator is fetched before the screen closes. handoff_ is still read afterwards, so
    // closing must leave this object alive until the function returns.
    Navigator& nav = actions_.navigator();
    if (actions_.opener.closeScreen) actions_.opener.closeScreen();
    QVariantMap arguments = ChatOpener::pageArgumentsFor(target);
    arguments.insert(handoff_.chatArguments);
    nav.push(QStringLiteral("chat"), arguments);
}

}  // namespace velm::app
