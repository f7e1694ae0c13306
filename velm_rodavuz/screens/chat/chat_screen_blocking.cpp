#include "velm_rodavuz/screens/chat/chat_screen_blocking.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

using namespace chat_screen;

namespace {
const QString kBlock = QStringLiteral("Block");
const QString kCancel = QStringLiteral("Cancel");
constexpr qint64 kWorkingMs = 30000;
constexpr qint64 kShortMs = 4000;
}  // namespace

ChatScreenBlocking::ChatScreenBlocking(ChatScreenState& screen)
    : s_(screen), dialog_(std::make_unique<BlockUserDialog>()) {}

ChatScreenBlocking::~ChatScreenBlocking() = default;

void ChatScreenBlocking::checkIfUserIsBlocked() {
    if (!s_.config_.contactId || s_.config_.isNoteToSelf) return;
    core::start(checkSteps(QPointer<ChatScreenState>(&s_)), QStringLiteral("chat block check"));
}

QCoro::Task<> ChatScreenBlocking::checkSteps(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    const QString peer = *self->config_.contactId;
    bool blocked = false;
    std::optional<QString> error;
    try {
        auto checking = self->services_.safety.isMessagesBlocked(peer);
        blocked = co_await std::move(checking);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("Error checking block status: ") + *error);
        co_return;
    }
    if (!alive(self, guard) || blocked == self->membership_.isOtherUserBlocked) co_return;
    self->membership_.isOtherUserBlocked = blocked;
    Q_EMIT self->changed();
}

void ChatScreenBlocking::showBlockUserDialog() {
    if (!s_.config_.contactId || s_.isGroupChat()) {
        s_.host_.snackBars.show(QStringLiteral("Cannot block this user"), kShortMs);
        return;
    }
    if (!s_.host_.dialogs) return;
    core::start(dialogSteps(QPointer<ChatScreenState>(&s_)), QStringLiteral("chat block dialog"));
}

QCoro::Task<> ChatScreenBlocking::dialogSteps(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    QPointer<DialogService> dialogs = self->host_.dialogs;
    BlockUserDialog& choices = self->blocking_.dialog();
    choices.reset(self->config_.contactName);
    DialogRequest request;
    request.title = QStringLiteral("Block User");
    request.message = QStringLiteral("Block ") + self->config_.contactName + QStringLiteral("?");
    request.actions = QStringList{kCancel, kBlock};
    request.kind = QStringLiteral("block_user");
    request.destructiveAction = kBlock;
    request.content = &choices;
    auto asking = dialogs->ask(std::move(request));
    const std::optional<QString> answer = co_await std::move(asking);
    if (answer != kBlock || !alive(self, guard)) co_return;
    BlockUserDialog& chosen = self->blocking_.dialog();
    const int action = chosen.chatAction();
    const chat::BlockScope scope = chosen.scopeChoice().scope();
    co_await blockSteps(self, *self->config_.contactId, self->config_.contactName, action, scope);
}

QCoro::Task<> ChatScreenBlocking::blockSteps(QPointer<ChatScreenState> self, QString peerId, QString name, int action,
                                             chat::BlockScope scope) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    // The services outlive the screen: a block that went through finishes its chat action.
    const ChatSafetyServices services = self->services_.safety;
    const std::optional<QString> chatId = self->currentChatId_;
    std::shared_ptr<chat::PaginatedMessagesNotifier> page = self->page_ ? self->page_.value() : nullptr;
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    snacks->show(QStringLiteral("Blocking user..."), kWorkingMs);
    std::optional<QString> error;
    QString result = name + QStringLiteral(" has been blocked");
    bool closes = false;
    try {
        auto blocking = services.blockUser(peerId, scope);
        const bool blocked = co_await std::move(blocking);
        if (!blocked) {
            if (alive(self, guard) && snacks) {
                snacks->hide();
                snacks->show(QStringLiteral("Failed to block user"), kShortMs, SnackTone::Error);
            }
            co_return;
        }
        // The chat action belongs to the account that blocked: another one signed in
        // meanwhile may hold a chat of the same id.
        if (!chat::ChatSession::stillCurrent(session)) {
            Logger::warning(QStringLiteral("Block kept without its chat action: the account changed"));
            co_return;
        }
        if (action == 1 && chatId) {
            auto clearing = services.clearMessagesBySender(*chatId, peerId);
            const int cleared = co_await std::move(clearing);
            result = name + QStringLiteral(" blocked and ") + QString::number(cleared) +
                     QStringLiteral(" of their messages cleared");
            services.refreshChatList();
            if (page) co_await page->refreshPreservingLoadedWindow();
        } else if (action == 2 && chatId) {
            auto deleting = services.deleteChat(*chatId);
            co_await std::move(deleting);
            result = name + QStringLiteral(" blocked and chat deleted");
            services.refreshChatList();
            closes = true;
        }
        services.refreshChatList();
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("❌ Error blocking user: ") + *error);
        if (alive(self, guard) && snacks) {
            snacks->hide();
            snacks->show(QStringLiteral("Failed to block user: ") + *error, SnackBarHost::kDefaultDurationMs,
                         SnackTone::Error);
        }
        co_return;
    }
    if (!alive(self, guard)) co_return;
    if (snacks) snacks->hide();
    self->membership_.isOtherUserBlocked = scope != chat::BlockScope::callsOnly;
    Q_EMIT self->changed();
    if (snacks) snacks->show(result, SnackBarHost::kDefaultDurationMs, SnackTone::Success);
    if (closes) self->leave();
}

void ChatScreenBlocking::unblock() {
    if (!s_.config_.contactId) return;
    core::start(unblockSteps(QPointer<ChatScreenState>(&s_)), QStringLiteral("chat unblock"));
}

QCoro::Task<> ChatScreenBlocking::unblockSteps(QPointer<ChatScreenState> self) {
    const ScreenScope::Guard guard = self->screen_.guard();
    const QString peer = *self->config_.contactId;
    const QString name = self->config_.contactName;
    const ChatSafetyServices services = self->services_.safety;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    snacks->show(QStringLiteral("Unblocking user..."), kWorkingMs);
    bool unblocked = false;
    std::optional<QString> error;
    try {
        auto unblocking = self->services_.unblockUser(peer);
        unblocked = co_await std::move(unblocking);
        services.refreshChatList();
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) Logger::error(QStringLiteral("Error unblocking user: ") + *error);
    if (!alive(self, guard)) co_return;
    if (snacks) snacks->hide();
    if (error) {
        if (snacks)
            snacks->show(QStringLiteral("Error: ") + *error, SnackBarHost::kDefaultDurationMs, SnackTone::Error);
        co_return;
    }
    if (!unblocked) {
        if (snacks) snacks->show(QStringLiteral("Failed to unblock user"), kShortMs, SnackTone::Error);
        co_return;
    }
    self->membership_.isOtherUserBlocked = false;
    Q_EMIT self->changed();
    if (snacks)
        snacks->show(name + QStringLiteral(" has been unblocked"), SnackBarHost::kDefaultDurationMs,
                     SnackTone::Success);
}

}  // namespace velm::app
