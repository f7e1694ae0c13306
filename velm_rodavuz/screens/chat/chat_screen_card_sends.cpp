// Stickers, contact cards and the notes chat's files: sent like a text (a first one to a
// contact makes the conversation), or stored on this device alone in the notes chat.
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "velm_chat/services/media/sticker_service.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/note_to_self_media.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace velm::app {

using namespace chat_screen;

namespace {

// One more use of the sticker in the recents row; a failure is only logged.
QCoro::Task<> trackUse(QString stickerId) {
    try {
        auto tracking = chat::StickerService::instance().trackStickerUsed(std::move(stickerId));
        co_await std::move(tracking);
    } catch (...) {
        Logger::warning(QStringLiteral("Sticker use not recorded: ") + core::currentExceptionText());
    }
}

void recordUse(const QString& stickerId) {
    if (!stickerId.isEmpty()) core::start(trackUse(stickerId), QStringLiteral("sticker use"));
}

QString contactCardJson(const QString& name, const QStringList& phones) {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"name", name}, {"phones", QJsonArray::fromStringList(phones)}}).toJson(QJsonDocument::Compact));
}

}  // namespace

std::optional<ChatScreenSending::TakenReply> ChatScreenSending::takeReply() {
    const std::optional<chat::Message> reply = replyForThisChat();
    if (!reply) return std::nullopt;
    TakenReply taken{reply->id, reply->type, s_.replyEdit_.replyPreviewForThisChat(), replyMediaPathForThisChat()};
    if (auto notifier = s_.reply_.value()) notifier->clearReply();
    return taken;
}

std::optional<QString> ChatScreenSending::replyMediaPathForThisChat() const {
    const std::optional<chat::Message> reply = replyForThisChat();
    auto notifier = s_.reply_ ? s_.reply_.value() : nullptr;
    if (!reply || !notifier || chat::view_once_utils::isViewOnceMessage(reply->content)) return std::nullopt;
    return notifier->state().mediaPath();
}

chat::NoteToSelf ChatScreenSending::newNote(const QString& ownId, const QString& type) {
    chat::NoteToSelf note;
    note.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    note.senderId = ownId;
    note.messageType = type;
    if (const std::optional<TakenReply> reply = takeReply()) {
        note.replyToMessageId = reply->id;
        note.replyPreview = reply->preview;
        note.replyMediaPath = reply->mediaPath;
        note.replyMessageType = reply->type;
    }
    return note;
}

bool ChatScreenSending::storeNote(chat::NoteToSelf note, const std::optional<QString>& file) {
    note_to_self_media::Copy copy;
    QString folder;
    try {
        if (file) {
            folder = s_.services_.supportFolder();
            copy = note_to_self_media::persist(*file, note_to_self_media::folderFor(note.messageType), folder);
            note.mediaPath = copy.relativePath;
            note.mediaSize = copy.size;
        }
        s_.services_.storeNote(noteToSelfChatId(note.senderId), note);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("❌ NOTE_TO_SELF: note not stored: ") + error);
        if (file) note_to_self_media::discard(copy, folder);
        s_.host_.snackBars.show(QStringLiteral("❌ Could not save the note: ") + error, kSnackMs, SnackTone::Error);
        return false;
    }
    s_.scrollToBottom(false);
    return true;
}

void ChatScreenSending::sendSticker(const QString& stickerId, const QString& path) {
    core::start(stickerSteps(QPointer<ChatScreenState>(&s_), stickerId, path), QStringLiteral("chat sticker send"));
}

void ChatScreenSending::sendContact(const QString& name, const QStringList& phones) {
    core::start(contactSteps(QPointer<ChatScreenState>(&s_), name, phones), QStringLiteral("chat contact send"));
}

QCoro::Task<> ChatScreenSending::stickerSteps(QPointer<ChatScreenState> self, QString stickerId, QString path) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::optional<QString> own = self->services_.currentUserId();
    if (!own) co_return;
    if (self->sending_.isNoteToSelf(*own)) {
        chat::NoteToSelf note = self->sending_.newNote(*own, QStringLiteral("sticker"));
        note.mediaMimeType = QStringLiteral("image/webp");
        if (self->sending_.storeNote(note, path)) recordUse(stickerId);
        co_return;
    }
    // The sticker answers the reply in progress, whose banner goes at once.
    chat::MessageService::MediaSendOptions options;
    self->sending_.takeReplyInto(options);
    auto resolving = conversationForSend(self);
    const ConversationForSend target = co_await std::move(resolving);
    if (!alive(self, guard)) co_return;
    if (!target.id) {
        Logger::warning(QStringLiteral("❌ Sticker send skipped: no conversation id (group=") +
                        QVariant(self->isGroupChat()).toString() + QStringLiteral(" contactId=") +
                        self->config_.contactId.value_or(QStringLiteral("null")) + QStringLiteral(")"));
        if (target.error) showSendFailure(self->host_.snackBars, *target.error);
        co_return;
    }
    Logger::info(QStringLiteral("🎨 Sticker send: cid=") + *target.id + QStringLiteral(" isGroup=") +
                 QVariant(self->isGroupChat()).toString() + QStringLiteral(" path=") + path);
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    auto send = self->services_.sendSticker;
    bool sent = false;
    try {
        auto sending = send(*target.id, path, options);
        sent = co_await std::move(sending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Sticker send failed: ") + core::currentExceptionText());
    }
    if (!sent && snacks) snacks->show(QStringLiteral("❌ Failed to send sticker"), kSnackMs, SnackTone::Error);
    if (!alive(self, guard)) co_return;
    if (sent) recordUse(stickerId);
    self->scrollToBottom(false);
}

QCoro::Task<> ChatScreenSending::contactSteps(QPointer<ChatScreenState> self, QString name, QStringList phones) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::optional<QString> own = self->services_.currentUserId();
    if (!own) co_return;
    const QString card = contactCardJson(name.trimmed(), phones);
    if (self->sending_.isNoteToSelf(*own)) {
        chat::NoteToSelf note = self->sending_.newNote(*own, QStringLiteral("contact"));
        note.content = card;
        // A card quotes by id and preview only.
        note.replyMessageType.reset();
        note.replyMediaPath.reset();
        self->sending_.storeNote(note, std::nullopt);
        co_return;
    }
    const std::optional<TakenReply> reply = self->sending_.takeReply();
    auto resolving = conversationForSend(self);
    const ConversationForSend target = co_await std::move(resolving);
    if (!alive(self, guard)) co_return;
    if (!target.id) {
        Logger::warning(QStringLiteral("❌ Contact send skipped: no conversation id (group=") +
                        QVariant(self->isGroupChat()).toString() + QStringLiteral(" contactId=") +
                        self->config_.contactId.value_or(QStringLiteral("null")) + QStringLiteral(")"));
        if (target.error) showSendFailure(self->host_.snackBars, *target.error);
        co_return;
    }
    Logger::info(QStringLiteral("👤 Contact send: cid=") + *target.id + QStringLiteral(" name=") + name +
                 QStringLiteral(" phones=") + QString::number(phones.size()));
    chat::MessageService::SendOptions options;
    options.messageType = QStringLiteral("contact");
    options.providedMessageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (reply) {
        options.replyToMessageId = reply->id;
        options.replyPreviewContent = reply->preview;
    }
    options.recipientId = self->sending_.recipient();
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    auto send = self->services_.sendText;
    bool sent = false;
    try {
        auto sending = send(card, *target.id, options);
        sent = co_await std::move(sending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Contact send failed: ") + core::currentExceptionText());
    }
    if (!sent && snacks) snacks->show(QStringLiteral("❌ Failed to send contact"), kSnackMs, SnackTone::Error);
    if (alive(self, guard)) self->scrollToBottom(false);
}

}  // namespace velm::app
