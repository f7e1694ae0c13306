// A file picked in the composer: shown at once as an optimistic copy, then sent to the open
// conversation as the media kind of its type, through the message service, which stores its
// row before it answers. A first file to a contact goes under a temporary conversation id
// while the conversation is made beside it.
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/media/image_mime_type.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/optimistic_message.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace velm::app {

using namespace chat_screen;

namespace {

QString noteTypeOf(const QString& path) {
    switch (picked_file_send::kindOf(path)) {
    case picked_file_send::Kind::image: return QStringLiteral("image");
    case picked_file_send::Kind::video: return QStringLiteral("video");
    case picked_file_send::Kind::voice: return QStringLiteral("voice");
    case picked_file_send::Kind::document: break;
    }
    return QStringLiteral("document");
}

// The caption a picture or video carries: trimmed, with the view-once mark appended when
// asked (the mark alone without a caption); none when nothing is left.
std::optional<QString> mediaCaption(const std::optional<QString>& caption, bool viewOnce) {
    QString content = caption.value_or(QString());
    if (viewOnce) content = chat::view_once_marker::addVelmViewOnceToContent(content);
    content = content.trimmed();
    if (content.isEmpty()) return std::nullopt;
    return content;
}

// A voice note of the notes chat is kept as the recorder writes it.
const QString kNoteVoiceMime = QStringLiteral("audio/mp4");

// A temporary conversation id: the contact's, until the conversation with it is made.
const QString kTempPrefix = QStringLiteral("temp_");

// The kind's word in the send's log lines.
QString kindLabel(const QString& type) {
    if (type == u"video") return QStringLiteral("Video");
    if (type == u"document") return QStringLiteral("Document");
    if (type == u"voice") return QStringLiteral("Voice");
    return QStringLiteral("Image");
}

// What a send that never got its conversation fails with.
QString conversationTimeoutOf(const QString& type) {
    return type == u"video" || type == u"document" ? QStringLiteral("Timeout waiting for chat creation")
                                                   : QStringLiteral("Timeout waiting for real chat ID");
}

// The length of the file, 0 when it is missing or cannot be read.
qint64 byteLengthOf(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile()) return 0;
    return std::max<qint64>(info.size(), 0);
}

}  // namespace

void ChatScreenSending::sendFile(const QString& path) {
    const QString type = noteTypeOf(path);
    const QString mime = type == u"voice"   ? kNoteVoiceMime
                         : type == u"image" ? chat::imageMimeTypeOf(path)
                                            : picked_file_send::mimeTypeOf(path);
    NoteFile note{path, type, mime, type == u"document" ? QFileInfo(path).fileName() : QString()};
    // The service call is copied: a first file is sent after its screen closed too.
    sendMedia(std::move(note), [sendFile = s_.services_.sendFile, path](const QString& conversationId,
                                                                       chat::MessageService::MediaMessageOptions options) {
        return sendFile(conversationId, path, std::move(options));
    });
}

void ChatScreenSending::sendDocument(const QString& path, const QString& fileName, const QString& mimeType,
                                     const std::optional<QString>& caption) {
    sendMedia(NoteFile{path, QStringLiteral("document"), mimeType, fileName, caption},
              [sendDocument = s_.services_.sendDocument, path, fileName, mimeType, caption](
                  const QString& conversationId, chat::MessageService::MediaMessageOptions options) {
        return sendDocument(conversationId, path, fileName, mimeType, caption, std::move(options));
    });
}

void ChatScreenSending::sendImage(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                                  const std::optional<QString>& fileName) {
    const std::optional<QString> content = mediaCaption(caption, viewOnce);
    sendMedia(NoteFile{path, QStringLiteral("image"), chat::imageMimeTypeOf(path), QString(), content},
              [sendImage = s_.services_.sendImage, path, content, fileName](
                  const QString& conversationId, chat::MessageService::MediaMessageOptions options) {
        options.originalFilename = fileName;
        return sendImage(conversationId, path, content, std::move(options));
    });
}

void ChatScreenSending::sendVideo(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                                  const std::optional<QString>& thumbnailSourceVideoPath) {
    const std::optional<QString> content = mediaCaption(caption, viewOnce);
    NoteFile note{path, QStringLiteral("video"), QStringLiteral("video/mp4"), QString(), content};
    note.thumbnailSource = thumbnailSourceVideoPath;
    sendMedia(std::move(note), [sendVideo = s_.services_.sendVideo, path, content, thumbnailSourceVideoPath](
                                   const QString& conversationId, chat::MessageService::MediaMessageOptions options) {
        return sendVideo(conversationId, path, content, thumbnailSourceVideoPath, std::move(options));
    });
}

void ChatScreenSending::sendVoiceNote(const QString& path, const QString& duration, const QList<double>& waveform) {
    // "m:ss" back to its length; a text that does not read sends nothing.
    const QStringList parts = duration.split(QLatin1Char(':'));
    bool minutesRead = false;
    bool secondsRead = false;
    const qint64 minutes = parts.size() >= 2 ? parts[0].toLongLong(&minutesRead) : 0;
    const qint64 secondsPart = parts.size() >= 2 ? parts[1].toLongLong(&secondsRead) : 0;
    if (!minutesRead || !secondsRead) {
        Logger::error(QStringLiteral("❌ Error creating optimistic voice message: not a duration: ") + duration);
        return;
    }
    const qint64 seconds = minutes * 60 + secondsPart;
    // A note keeps the length and the waveform, as a sent voice note does.
    sendMedia(NoteFile{path, QStringLiteral("voice"), kNoteVoiceMime, QString(), std::nullopt, seconds * 1000, waveform},
              [sendVoice = s_.services_.sendVoice, path, seconds, waveform](
                  const QString& conversationId, chat::MessageService::MediaMessageOptions options) {
        return sendVoice(conversationId, path, std::chrono::seconds(seconds), waveform, std::move(options));
    });
}

void ChatScreenSending::sendMedia(NoteFile file, MediaSend send) {
    core::start(ChatScreenSending::sendMediaSteps(QPointer<ChatScreenState>(&s_), std::move(file), std::move(send)),
                QStringLiteral("chat file send"));
}

QCoro::Task<> ChatScreenSending::sendMediaSteps(QPointer<ChatScreenState> self, NoteFile file, MediaSend send) {
    // Held from the press to the end of its send, across the conversation made for it.
    const std::shared_ptr<chat::TemporaryFileHold> held = chat::temporary_files::hold(file.path);
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::optional<QString> own = self->services_.currentUserId();
    if (!own) co_return;
    if (self->sending_.isNoteToSelf(*own)) {
        chat::NoteToSelf note = self->sending_.newNote(*own, file.type);
        note.mediaMimeType = file.mimeType;
        if (!file.fileName.isEmpty()) note.originalFilename = file.fileName;
        if (file.caption) note.content = file.caption;
        note.mediaDuration = file.durationMs;
        note.waveform = file.waveform;
        if (file.type == u"video" && self->services_.videoThumbnail) {
            try {
                auto drawing = self->services_.videoThumbnail(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                              file.thumbnailSource, file.path);
                note.videoThumbnailPath = co_await std::move(drawing);
            } catch (...) {
                Logger::warning(QStringLiteral("NOTE_TO_SELF: video thumbnail failed: ") + core::currentExceptionText());
            }
            if (!alive(self, guard)) co_return;
        }
        self->sending_.storeNote(note, file.path);
        co_return;
    }
    // The file answers the reply in progress, whose banner goes at once.
    chat::MessageService::MediaMessageOptions options;
    self->sending_.takeReplyInto(options);
    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    options.providedMessageId = messageId;
    // Once the conversation is made the file goes, whether the screen is still open or not.
    std::shared_ptr<FirstConversation> first;
    const std::optional<QString> shownUnder = self->sending_.conversationForMedia(messageId, file.type, first);
    if (!shownUnder) {
        self->host_.snackBars.show(kNoRecipient, kSnackMs, SnackTone::Error);
        co_return;
    }
    options.recipientId = self->isGroupChat() ? std::nullopt : self->sending_.recipient();
    // Shown before any work on the file: a picked video, its thumbnail not made yet, too.
    const std::shared_ptr<chat::PendingMessages> pending = self->pending_.value();
    optimistic_message::MediaCopy copy{file.type, file.path, file.mimeType, file.caption.value_or(QString())};
    if (file.type == u"voice") {
        // As the message service stores a sent voice note.
        copy.mimeType = QStringLiteral("audio/m4a");
        copy.content.reset();
    }
    if (file.type == u"document") {
        copy.fileName = file.fileName;
        copy.sizeBytes = byteLengthOf(file.path);
    }
    copy.durationMs = file.durationMs;
    copy.waveform = file.waveform;
    if (pending) {
        chat::Message shown = optimistic_message::media(messageId, *shownUnder, *own, copy,
                                                        self->window_.nextOptimisticSequenceNumber());
        shown.replyToMessageId = options.replyToMessageId;
        shown.replyPreview = options.replyPreviewContent;
        shown.replyMediaPath = options.replyMediaPath;
        shown.replyMessageType = options.replyMessageType;
        pending->addPendingMessage(shown);
    }
    self->scrollToBottom(false);

    const QString kind = kindLabel(file.type);
    std::optional<QString> conversationId = shownUnder;
    if (shownUnder->startsWith(kTempPrefix)) {
        const std::function<std::optional<QString>()> signedIn = self->services_.currentUserId;
        // The copy already failed with the making's reason when it failed.
        auto waiting = madeConversation(first);
        conversationId = co_await std::move(waiting);
        if (!conversationId) {
            Logger::error(QStringLiteral("❌ ") + kind + QStringLiteral(" message processing error: ") +
                          conversationTimeoutOf(file.type));
            co_return;
        }
        // Signed out or switched meanwhile: the file is never sent as the next account.
        if (signedIn() != own) {
            Logger::warning(QStringLiteral("⚠️ ") + kind + QStringLiteral(" message not sent: the account that picked it ") +
                            QStringLiteral("is no longer signed in: ") + messageId);
            if (pending) pending->markAsFailed(messageId, QStringLiteral("Signed out before it was sent"));
            co_return;
        }
    }
    bool sent = false;
    std::optional<QString> error;
    try {
        auto sending = send(*conversationId, options);
        sent = co_await std::move(sending);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("❌ ") + kind + QStringLiteral(" message processing error: ") + *error);
        if (pending) pending->markAsFailed(messageId, *error);
        co_return;
    }
    if (sent) {
        Logger::info(QStringLiteral("✅ ") + kind + QStringLiteral(" message processed successfully: ") + messageId);
        if (pending) pending->updateMessageStatus(messageId);
        co_return;
    }
    Logger::error(QStringLiteral("❌ ") + kind + QStringLiteral(" message failed to send: ") + messageId);
    if (pending) pending->markAsFailed(messageId, QStringLiteral("Upload failed"));
}

std::optional<QString> ChatScreenSending::conversationForMedia(const QString& messageId, const QString& type,
                                                              std::shared_ptr<FirstConversation>& waitingOn) {
    if (s_.currentChatId_) return s_.currentChatId_;
    const std::optional<QString> groupTarget = s_.config_.groupId ? s_.config_.groupId : s_.config_.chatId;
    if (s_.isGroupChat() && groupTarget) {
        s_.opening_.setCurrentChatId(*groupTarget);
        return groupTarget;
    }
    if (!s_.config_.contactId) return std::nullopt;
    const QString& peer = *s_.config_.contactId;
    const QString temporary = kTempPrefix + peer + QLatin1Char('_') +
                              QString::number(core::DateTime::now().millisecondsSinceEpoch());
    if (type == u"video") {
        Logger::info(QStringLiteral("🔄 Creating optimistic video message with temp conversation ID: ") + temporary);
    } else {
        Logger::info(QStringLiteral("📱 Creating new chat on first ") + type + QStringLiteral(" message to: ") + peer);
    }
    // One making of the conversation serves every file sent while it runs, a text's too.
    const bool making = firstConversation_ != nullptr;
    if (!making) firstConversation_ = std::make_shared<FirstConversation>();
    firstConversation_->waiting << messageId;
    waitingOn = firstConversation_;
    if (!making && !creatingChat)
        core::start(createChatInBackground(QPointer<ChatScreenState>(&s_)), QStringLiteral("chat for a first file"));
    return temporary;
}

QCoro::Task<> ChatScreenSending::createChatInBackground(QPointer<ChatScreenState> self) {
    if (!self || !self->config_.contactId) co_return;
    Logger::info(QStringLiteral("🔄 BACKGROUND: Creating real chat for contact: ") + *self->config_.contactId);
    // The copies waiting for it move to it, or fail, when the making ends (conversationForSend).
    auto resolving = conversationForSend(self);
    co_await std::move(resolving);
}

QCoro::Task<std::optional<QString>> ChatScreenSending::madeConversation(std::shared_ptr<FirstConversation> first) {
    if (!first) co_return std::nullopt;
    const std::shared_ptr<core::Completer<std::optional<QString>>> made = first->made;
    const std::optional<QString> id = co_await made->wait();
    co_return id;
}

void ChatScreenSending::FirstConversation::settle(const std::shared_ptr<chat::PendingMessages>& pending,
                                                  const std::optional<QString>& id, const QString& error) {
    if (made->isCompleted()) return;
    if (id) {
        if (pending)
            for (const QString& waitingId : waiting) pending->updateMessageConversationId(waitingId, *id);
    } else if (!waiting.isEmpty()) {
        Logger::error(QStringLiteral("❌ BACKGROUND: Failed to create chat: ") + error);
        if (pending)
            for (const QString& waitingId : waiting)
                pending->markAsFailed(waitingId, QStringLiteral("Chat creation failed: ") + error);
    }
    made->complete(id);
}

}  // namespace velm::app
