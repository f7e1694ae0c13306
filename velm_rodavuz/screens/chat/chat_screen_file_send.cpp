// A file picked in the composer: sent to the open conversation as the media kind of its
// type, through the message service, which stores its row before it answers.
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"
#include "velm_chat/services/messaging/temporary_file_holds.h"
#include "velm_chat/utils/view_once_marker.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>
#include <QUuid>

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

}  // namespace

void ChatScreenSending::sendFile(const QString& path) {
    const QString type = noteTypeOf(path);
    NoteFile note{path, type, type == u"voice" ? kNoteVoiceMime : picked_file_send::mimeTypeOf(path),
                  type == u"document" ? QFileInfo(path).fileName() : QString()};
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
    sendMedia(NoteFile{path, QStringLiteral("image"), QStringLiteral("image/jpeg"), QString(), content},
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
    // "m:ss" back to its length.
    const QStringList parts = duration.split(QLatin1Char(':'));
    const qint64 seconds = parts.size() == 2 ? parts[0].toLongLong() * 60 + parts[1].toLongLong() : 0;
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
    // A first file to a contact makes the conversation, as a first text does.
    auto resolving = conversationForSend(self);
    const ConversationForSend target = co_await std::move(resolving);
    if (!alive(self, guard)) co_return;
    if (!target.id) {
        if (target.error) showSendFailure(self->host_.snackBars, *target.error);
        else self->host_.snackBars.show(kNoRecipient, kSnackMs, SnackTone::Error);
        co_return;
    }
    options.recipientId = self->isGroupChat() ? std::nullopt : self->sending_.recipient();
    bool sent = false;
    try {
        auto sending = send(*target.id, options);
        sent = co_await std::move(sending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ ChatScreen: file send failed: ") + core::currentExceptionText());
    }
    if (!alive(self, guard)) co_return;
    if (!sent) self->host_.snackBars.show(QStringLiteral("❌ Failed to send file"), kSnackMs, SnackTone::Error);
}

}  // namespace velm::app
