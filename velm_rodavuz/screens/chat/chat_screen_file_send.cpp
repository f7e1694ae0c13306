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
// The real id is looked for every 100 ms, 50 times at most.
constexpr qint64 kConversationPollMs = 100;
constexpr int kConversationPolls = 50;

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
    auto& services = s_.services_;
    sendMedia(std::move(note), [&services, path](const QString& conversationId,
                                                 chat::MessageService::MediaMessageOptions options) {
        return services.sendFile(conversationId, path, std::move(options));
    });
}

void ChatScreenSending::sendDocument(const QString& path, const QString& fileName, const QString& mimeType,
                                     const std::optional<QString>& caption) {
    auto& services = s_.services_;
    sendMedia(NoteFile{path, QStringLiteral("document"), mimeType, fileName, caption},
              [&services, path, fileName, mimeType, caption](const QString& conversationId,
                                                             chat::MessageService::MediaMessageOptions options) {
        return services.sendDocument(conversationId, path, fileName, mimeType, caption, std::move(options));
    });
}

void ChatScreenSending::sendImage(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                                  const std::optional<QString>& fileName) {
    const std::optional<QString> content = mediaCaption(caption, viewOnce);
    auto& services = s_.services_;
    sendMedia(NoteFile{path, QStringLiteral("image"), chat::imageMimeTypeOf(path), QString(), content},
              [&services, path, content, fileName](const QString& conversationId,
                                                   chat::MessageService::MediaMessageOptions options) {
        options.originalFilename = fileName;
        return services.sendImage(conversationId, path, content, std::move(options));
    });
}

void ChatScreenSending::sendVideo(const QString& path, const std::optional<QString>& caption, bool viewOnce,
                                  const std::optional<QString>& thumbnailSourceVideoPath) {
    const std::optional<QString> content = mediaCaption(caption, viewOnce);
    auto& services = s_.services_;
    NoteFile note{path, QStringLiteral("video"), QStringLiteral("video/mp4"), QString(), content};
    note.thumbnailSource = thumbnailSourceVideoPath;
    sendMedia(std::move(note), [&services, path, content, thumbnailSourceVideoPath](
                                   const QString& conversationId, chat::MessageService::MediaMessageOptions options) {
        return services.sendVideo(conversationId, path, content, thumbnailSourceVideoPath, std::move(options));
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
    auto& services = s_.services_;
    // A note keeps the length and the waveform, as a sent voice note does.
    sendMedia(NoteFile{path, QStringLiteral("voice"), kNoteVoiceMime, QString(), std::nullopt, seconds * 1000, waveform},
              [&services, path, seconds, waveform](const QString& conversationId,
                                                   chat::MessageService::MediaMessageOptions options) {
        return services.sendVoice(conversationId, path, std::chrono::seconds(seconds), waveform, std::move(options));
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
    const std::optional<QString> shownUnder = self->sending_.conversationForMedia(messageId, file.type);
    if (!shownUnder) {
        self->host_.snackBars.show(kNoRecipient, kSnackMs, SnackTone::Error);
        co_return;
    }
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
        auto waiting = realConversationId(self);
        conversationId = co_await std::move(waiting);
        if (!conversationId) {
            const QString timeout = conversationTimeoutOf(file.type);
            Logger::error(QStringLiteral("❌ ") + kind + QStringLiteral(" message processing error: ") + timeout);
            if (pending) pending->markAsFailed(messageId, timeout);
            co_return;
        }
        if (!alive(self, guard)) co_return;
    }
    options.recipientId = self->isGroupChat() ? std::nullopt : self->sending_.recipient();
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

std::optional<QString> ChatScreenSending::conversationForMedia(const QString& messageId, const QString& type) {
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
    awaitingConversation_ << messageId;
    // One making of the conversation serves every file sent while it runs.
    if (!creatingChat)
        core::start(createChatInBackground(QPointer<ChatScreenState>(&s_)), QStringLiteral("chat for a first file"));
    return temporary;
}

QCoro::Task<> ChatScreenSending::createChatInBackground(QPointer<ChatScreenState> self) {
    if (!self || !self->config_.contactId) co_return;
    Logger::info(QStringLiteral("🔄 BACKGROUND: Creating real chat for contact: ") + *self->config_.contactId);
    const std::shared_ptr<chat::PendingMessages> pending = self->pending_.value();
    auto resolving = conversationForSend(self);
    const ConversationForSend made = co_await std::move(resolving);
    if (!self) co_return;
    const QStringList waiting = std::exchange(self->sending_.awaitingConversation_, {});
    if (made.id) {
        if (pending)
            for (const QString& id : waiting) pending->updateMessageConversationId(id, *made.id);
        co_return;
    }
    const QString error = made.error.value_or(QStringLiteral("no conversation"));
    Logger::error(QStringLiteral("❌ BACKGROUND: Failed to create chat: ") + error);
    if (pending)
        for (const QString& id : waiting) pending->markAsFailed(id, QStringLiteral("Chat creation failed: ") + error);
}

QCoro::Task<std::optional<QString>> ChatScreenSending::realConversationId(QPointer<ChatScreenState> self) {
    for (int polls = 0;; ++polls) {
        if (!self) co_return std::nullopt;
        const std::optional<QString> current = self->currentChatId_;
        if (current && !current->startsWith(kTempPrefix)) co_return current;
        if (polls == kConversationPolls) co_return std::nullopt;
        auto pause = core::sleep(kConversationPollMs);
        co_await std::move(pause);
    }
}

}  // namespace velm::app
