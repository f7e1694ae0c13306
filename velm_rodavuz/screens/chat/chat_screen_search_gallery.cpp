// The conversation screen's search mode and its media gallery, as the screen builds them.
#include "velm_rodavuz/screens/chat/chat_screen_state.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/in_chat_search.h"
#include "velm_rodavuz/screens/chat/media_gallery.h"
#include "velm_rodavuz/services/file_share.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

void ChatScreenState::makeSearchAndGallery() {
    QPointer<ChatScreenState> self(this);
    InChatSearch::Context c;
    c.chatId = [self]() { return self ? self->currentChatId_ : std::nullopt; };
    c.ownId = [self]() { return self ? self->services_.currentUserId() : std::nullopt; };
    c.senderNames = [self]() { return self ? self->membership_.groupSenderNames : QHash<QString, QString>{}; };
    c.isGroup = [self]() { return self && self->isGroupChat(); };
    c.contactName = config_.contactName;
    c.theme = [self]() { return self ? self->window_.bubbleTheme() : BubbleTheme{}; };
    c.reset = [self]() {
        if (self && self->selection_->active()) self->selection_->exit();
    };
    c.jumpTo = [self](const QString& id) {
        if (self) self->jump_.scrollToMessage(id);
    };
    c.frames = &host_.frames;
    c.avatars = &host_.scope;
    search_ = std::make_unique<InChatSearch>(std::move(c), services_.search);
    gallery_ = std::make_unique<MediaGallery>(services_.gallery);
}

QObject* ChatScreenState::searchObject() { return search_.get(); }
QObject* ChatScreenState::galleryObject() { return gallery_.get(); }

void ChatScreenState::openMediaGallery(const QString& messageId, const QString& conversationId) {
    if (!screen_.alive() || !currentChatId_ || conversationId != *currentChatId_) return;
    QPointer<ChatScreenState> self(this);
    MediaGallery::Opening o;
    o.conversationId = conversationId;
    o.messageId = messageId;
    o.ownId = services_.currentUserId();
    o.forward = [self](const QString& id, const QString& imagePath) {
        if (!self || !chat::ChatSession::current()) return;
        const std::optional<chat::Message> m = chat::DatabaseService::instance().getMessageById(id);
        if (!m) return;
        self->selection_->forwardOne(*m, imagePath.isEmpty() ? std::nullopt : std::optional<QString>(imagePath));
    };
    o.deleted = [self](const QString& id) {
        if (self) core::start(handleDeleteMessageFromViewer(self, id), QStringLiteral("gallery delete"));
    };
    o.confirmDelete = [dialogs = QPointer<DialogService>(host_.dialogs)]() { return askGalleryDelete(dialogs); };
    o.ui = {host_.dialogs, &host_.snackBars};
    o.shareFile = FileShare::shareFile;
    gallery_->open(std::move(o));
}

QCoro::Task<> ChatScreenState::handleDeleteMessageFromViewer(QPointer<ChatScreenState> self, QString messageId) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const MessageActionServices services = self->services_.messageActions;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    try {
        auto deleting = services.deleteLocally(messageId);
        co_await std::move(deleting);
        if (!guard.alive() || !self) co_return;
        if (auto page = self->page_ ? self->page_.value() : nullptr) {
            auto refreshing = page->refreshPreservingLoadedWindow();
            co_await std::move(refreshing);
        }
        if (!guard.alive() || !self) co_return;
        self->window_.onWindowChanged();
        if (snacks) snacks->show(QStringLiteral("Message deleted"), 4000, SnackTone::Success);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Failed to delete message: ") + error);
        if (guard.alive() && snacks)
            snacks->show(QStringLiteral("Failed to delete message: ") + error, 3000, SnackTone::Error);
    }
}

}  // namespace velm::app
