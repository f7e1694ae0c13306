// A file picked in the composer: sent to the open conversation as the media kind of its
// type, through the message service, which stores its row before it answers.
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/picked_file_send.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

#include <QFileInfo>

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

}  // namespace

void ChatScreenSending::sendFile(const QString& path) {
    core::start(ChatScreenSending::sendFileSteps(QPointer<ChatScreenState>(&s_), path), QStringLiteral("chat file send"));
}

QCoro::Task<> ChatScreenSending::sendFileSteps(QPointer<ChatScreenState> self, QString path) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::optional<QString> own = self->services_.currentUserId();
    if (own && self->sending_.isNoteToSelf(*own)) {
        chat::NoteToSelf note = self->sending_.newNote(*own, noteTypeOf(path));
        note.mediaMimeType = picked_file_send::mimeTypeOf(path);
        if (note.messageType == u"document") note.originalFilename = QFileInfo(path).fileName();
        self->sending_.storeNote(note, path);
        co_return;
    }
    if (!own || !self->currentChatId_) {
        self->host_.snackBars.show(QStringLiteral("Files can be sent once this chat has started"), kSnackMs);
        co_return;
    }
    const QString conversationId = *self->currentChatId_;
    const std::optional<QString> recipient = self->isGroupChat() ? std::nullopt : self->sending_.recipient();
    bool sent = false;
    try {
        auto sending = self->services_.sendFile(conversationId, path, recipient);
        sent = co_await std::move(sending);
    } catch (...) {
        Logger::error(QStringLiteral("❌ ChatScreen: file send failed: ") + core::currentExceptionText());
    }
    if (!alive(self, guard)) co_return;
    if (!sent) self->host_.snackBars.show(QStringLiteral("❌ Failed to send file"), kSnackMs);
}

}  // namespace velm::app
