// The options sheet's entries beyond mute: clear, delete, hide the notes chat, block and
// unblock (the report is chat_list_report). Each asks first where it destroys, works through the services and tells the
// outcome in a snack bar; no error escapes.
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

namespace {

constexpr qint64 kListWorkingMs = 30000;
constexpr qint64 kListDoneMs = 2000;
constexpr qint64 kListResultMs = 4000;
constexpr qint64 kListUndoMs = 4000;

QString quotedName(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

QCoro::Task<int> listClearThrough(std::shared_ptr<chat::ChatManagementService> service, QString chatId) {
    if (!service) throw std::runtime_error("no chat database");
    const int n = co_await service->clearChat(std::move(chatId));
    co_return n;
}

QCoro::Task<int> listDeleteThrough(std::shared_ptr<chat::ChatManagementService> service, QString chatId) {
    if (!service) throw std::runtime_error("no chat database");
    const int n = co_await service->deleteChat(std::move(chatId));
    co_return n;
}

QCoro::Task<int> listClearBySenderThrough(std::shared_ptr<chat::ChatManagementService> service, QString chatId,
                                      QString senderId) {
    if (!service) throw std::runtime_error("no chat database");
    const int n = co_await service->clearMessagesBySender(std::move(chatId), std::move(senderId));
    co_return n;
}

QCoro::Task<bool> listBlockThrough(QString userId, chat::BlockScope scope) {
    chat::BlockService service;
    const bool done = co_await service.blockUser(std::move(userId), scope);
    co_return done;
}

QCoro::Task<bool> listUnblockThrough(QString userId) {
    chat::BlockService service;
    const bool done = co_await service.unblockUser(std::move(userId));
    co_return done;
}

}  // namespace

void ChatListScreenState::withDefaultActions() {
    core::ProviderScope* scope = &scope_;
    auto management = [scope] { return scope->read(chat::chatManagementServiceProvider); };
    if (!sources_.clearChat)
        sources_.clearChat = [management](QString chatId) { return listClearThrough(management(), std::move(chatId)); };
    if (!sources_.deleteChat)
        sources_.deleteChat = [management](QString chatId) { return listDeleteThrough(management(), std::move(chatId)); };
    if (!sources_.clearMessagesBySender)
        sources_.clearMessagesBySender = [management](QString chatId, QString senderId) {
            return listClearBySenderThrough(management(), std::move(chatId), std::move(senderId));
        };
    if (!sources_.blockUser) sources_.blockUser = listBlockThrough;
    if (!sources_.unblockUser) sources_.unblockUser = listUnblockThrough;
    sources_.safety = withDefaultSafety(std::move(sources_.safety), scope);
}

QObject* ChatListScreenState::blockDialogObject() {
    if (!blockDialog_) blockDialog_ = std::make_unique<BlockUserDialog>();
    return blockDialog_.get();
}

void ChatListScreenState::snack(const QString& text, qint64 ms, int tone) {
    if (SnackBarHost* host = sources_.snackBars ? sources_.snackBars() : nullptr) {
        host->show(text, ms, SnackTone(tone));
        return;
    }
    if (sources_.showSnack) sources_.showSnack(text, ms);
}

void ChatListScreenState::hideSnack() {
    if (SnackBarHost* host = sources_.snackBars ? sources_.snackBars() : nullptr) host->hide();
}

void ChatListScreenState::setBlocking(bool on) {
    if (isBlocking_ == on) return;
    isBlocking_ = on;
    Q_EMIT blockingChanged();
}

std::optional<ChatOptions> ChatListScreenState::takeOptions() {
    std::optional<ChatOptions> chosen = options_;
    closeChatOptions();
    return chosen;
}

void ChatListScreenState::clearChatFromOptions() {
    const std::optional<ChatOptions> chosen = takeOptions();
    if (!chosen) return;
    core::start(clearSteps(QPointer<ChatListScreenState>(this), chosen->chatId, chosen->name), QStringLiteral("clear chat"));
}

void ChatListScreenState::deleteChatFromOptions() {
    const std::optional<ChatOptions> chosen = takeOptions();
    if (!chosen) return;
    core::start(deleteSteps(QPointer<ChatListScreenState>(this), chosen->chatId, chosen->name),
                QStringLiteral("delete chat"));
}

void ChatListScreenState::hideNoteToSelfFromOptions() {
    const std::optional<ChatOptions> chosen = takeOptions();
    if (!chosen || !chosen->isNoteToSelf) return;
    std::shared_ptr<HideNoteToSelfNotifier> notifier = scope_.read(hideNoteToSelfProvider);
    if (SnackBarHost* host = sources_.snackBars ? sources_.snackBars() : nullptr) {
        const quint64 shown = host->showWithAction(QStringLiteral("my notes hidden from chat list"), QStringLiteral("Undo"),
                                                   [notifier] { notifier->setHidden(false); });
        QPointer<SnackBarHost> guarded(host);
        screen_.keep(core::clock().singleShot(kListUndoMs, [guarded, shown] {
            if (guarded) guarded->hideShown(shown);
        }));
    }
    notifier->setHidden(true);
    rebuildRows();
}

void ChatListScreenState::blockFromOptions() {
    const std::optional<ChatOptions> chosen = takeOptions();
    if (!chosen || !chosen->peerId) return;
    if (chosen->isBlocked)
        core::start(unblockSteps(QPointer<ChatListScreenState>(this), *chosen->peerId, chosen->name),
                    QStringLiteral("unblock from list"));
    else
        core::start(blockSteps(QPointer<ChatListScreenState>(this), chosen->chatId, *chosen->peerId, chosen->name),
                    QStringLiteral("block from list"));
}

QCoro::Task<> ChatListScreenState::clearSteps(QPointer<ChatListScreenState> self, QString chatId, QString name) {
    DialogService* dialogs = self->sources_.dialogs ? self->sources_.dialogs() : nullptr;
    if (!dialogs) co_return;
    DialogRequest request;
    request.title = QStringLiteral("Clear Chat");
    request.message = QStringLiteral("This will permanently delete all messages and media in ") + quotedName(name) +
                      QStringLiteral(" from your device. The chat will remain in your list.\n\nThis action cannot be undone.");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Clear")};
    request.destructiveAction = QStringLiteral("Clear");
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QStringLiteral("Clear") || !self || !self->screen_.alive()) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    self->snack(QStringLiteral("Clearing chat..."), kListWorkingMs, int(SnackTone::Plain));
    auto clear = self->sources_.clearChat;
    int n = 0;
    QString error;
    try {
        auto clearing = clear(chatId);
        n = co_await std::move(clearing);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!error.isEmpty()) {
        Logger::error(QStringLiteral("Error clearing chat: ") + error);
        if (!self || !guard.alive()) co_return;
        self->hideSnack();
        self->snack(QStringLiteral("Failed to clear chat: ") + error, kListResultMs, int(SnackTone::Error));
        co_return;
    }
    if (!self || !guard.alive()) co_return;
    self->refreshChats();
    self->hideSnack();
    self->snack(QStringLiteral("Cleared ") + QString::number(n) + QStringLiteral(" messages from ") + quotedName(name), kListDoneMs,
                int(SnackTone::Plain));
}

QCoro::Task<> ChatListScreenState::deleteSteps(QPointer<ChatListScreenState> self, QString chatId, QString name) {
    DialogService* dialogs = self->sources_.dialogs ? self->sources_.dialogs() : nullptr;
    if (!dialogs) co_return;
    DialogRequest request;
    request.title = QStringLiteral("Delete Chat");
    request.message = QStringLiteral("This will permanently delete ") + quotedName(name) +
                      QStringLiteral(" and all its messages and media from your device.\n\nThis action cannot be undone.");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete")};
    request.destructiveAction = QStringLiteral("Delete");
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QStringLiteral("Delete") || !self || !self->screen_.alive()) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    self->snack(QStringLiteral("Deleting chat..."), kListWorkingMs, int(SnackTone::Plain));
    auto remove = self->sources_.deleteChat;
    int n = 0;
    QString error;
    try {
        auto deleting = remove(chatId);
        n = co_await std::move(deleting);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!error.isEmpty()) {
        Logger::error(QStringLiteral("Error deleting chat: ") + error);
        if (!self || !guard.alive()) co_return;
        self->hideSnack();
        self->snack(QStringLiteral("Failed to delete chat: ") + error, kListResultMs, int(SnackTone::Error));
        co_return;
    }
    if (!self || !guard.alive()) co_return;
    self->scope_.invalidate(chat::paginatedMessagesProvider(chatId));
    self->refreshChats();
    self->hideSnack();
    self->snack(QStringLiteral("Deleted ") + quotedName(name) + QStringLiteral(" (") + QString::number(n) +
                    QStringLiteral(" messages)"),
                kListDoneMs, int(SnackTone::Plain));
}

QCoro::Task<> ChatListScreenState::blockSteps(QPointer<ChatListScreenState> self, QString chatId, QString peerId,
                                              QString name) {
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    DialogService* dialogs = self->sources_.dialogs ? self->sources_.dialogs() : nullptr;
    if (!dialogs) co_return;
    self->blockDialogObject();
    self->blockDialog_->reset(name);
    DialogRequest request;
    request.title = QStringLiteral("Block User");
    request.message = QStringLiteral("Block ") + name + QStringLiteral("?");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Block")};
    request.kind = QStringLiteral("block_user");
    request.destructiveAction = QStringLiteral("Block");
    request.content = self->blockDialog_.get();
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QStringLiteral("Block") || !self || !self->screen_.alive()) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const int choice = self->blockDialog_->chatAction();
    const chat::BlockScope scope = self->blockDialog_->scopeChoice().scope();
    const ChatListSources sources = self->sources_;
    self->setBlocking(true);
    QString error;
    bool blocked = false;
    QString message = name + QStringLiteral(" has been blocked");
    bool changedChat = false;
    try {
        chat::ChatSession::requireStillCurrent(session);
        auto blocking = sources.blockUser(peerId, scope);
        blocked = co_await std::move(blocking);
        // Two accounts that share a chat share its id: the next account's messages stay.
        chat::ChatSession::requireStillCurrent(session);
        if (blocked && choice == 1) {
            auto clearing = sources.clearMessagesBySender(chatId, peerId);
            const int n = co_await std::move(clearing);
            message = name + QStringLiteral(" blocked and ") + QString::number(n) + QStringLiteral(" of their messages cleared");
            changedChat = true;
        } else if (blocked && choice == 2) {
            auto deleting = sources.deleteChat(chatId);
            co_await std::move(deleting);
            message = name + QStringLiteral(" blocked and chat deleted");
            changedChat = true;
        }
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self || !guard.alive()) co_return;
    if (!error.isEmpty()) {
        self->snack(QStringLiteral("Failed to block user: ") + error, kListResultMs, int(SnackTone::Error));
    } else if (!blocked) {
        self->snack(QStringLiteral("Failed to block user"), kListResultMs, int(SnackTone::Error));
    } else {
        if (changedChat) {
            self->scope_.invalidate(chat::paginatedMessagesProvider(chatId));
            self->refreshChats();
        }
        ++self->blockRefreshCounts_[peerId];
        self->rebuildRows();
        self->snack(message, kListResultMs, int(SnackTone::Success));
    }
    self->setBlocking(false);
}

QCoro::Task<> ChatListScreenState::unblockSteps(QPointer<ChatListScreenState> self, QString peerId, QString name) {
    DialogService* dialogs = self->sources_.dialogs ? self->sources_.dialogs() : nullptr;
    if (!dialogs) co_return;
    DialogRequest request;
    request.title = QStringLiteral("Unblock User");
    request.message = QStringLiteral("Are you sure you want to unblock ") + name +
                      QStringLiteral("?\n\nThey will be able to send you messages again.");
    request.actions = QStringList{QStringLiteral("Cancel"), QStringLiteral("Unblock")};
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != QStringLiteral("Unblock") || !self || !self->screen_.alive()) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    auto unblock = self->sources_.unblockUser;
    self->setBlocking(true);
    QString error;
    bool done = false;
    try {
        auto unblocking = unblock(peerId);
        done = co_await std::move(unblocking);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (!self || !guard.alive()) co_return;
    if (!error.isEmpty()) {
        self->snack(QStringLiteral("Failed to unblock user: ") + error, kListResultMs, int(SnackTone::Error));
    } else {
        ++self->blockRefreshCounts_[peerId];
        self->rebuildRows();
        if (done)
            self->snack(name + QStringLiteral(" has been unblocked"), kListResultMs, int(SnackTone::Success));
        else
            self->snack(QStringLiteral("Failed to unblock user"), kListResultMs, int(SnackTone::Error));
    }
    self->setBlocking(false);
}

}  // namespace velm::app
