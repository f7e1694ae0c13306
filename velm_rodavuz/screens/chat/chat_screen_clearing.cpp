#include "velm_rodavuz/screens/chat/chat_screen_clearing.h"

#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/models/clear_filter.h"
#include "velm_chat/providers/database_provider.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/services/chats/chat_management_service.h"
#include "velm_rodavuz/providers/hide_note_to_self.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/settings/chat_retention_editor.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

using namespace chat_screen;

namespace {

QString categoryList(const chat::ClearFilter& filter) {
    QStringList names;
    for (chat::ClearCategory c : filter.categories()) names << chat::clearCategoryNames().name(c);
    return QStringLiteral("{") + names.join(QStringLiteral(", ")) + QStringLiteral("}");
}

}  // namespace

void ChatScreenClearing::clearKeeping(const QList<int>& kept) {
    if (!s_.currentChatId_) return;
    const chat::ClearFilter filter = chat::ClearFilter::allExcept(kept);
    if (filter.isEmpty()) return;
    core::start(clearChat(QPointer<ChatScreenState>(&s_), filter), QStringLiteral("chat clear"));
}

QCoro::Task<std::optional<int>> ChatScreenClearing::clearChat(QPointer<ChatScreenState> self, chat::ClearFilter filter) {
    if (!self || !self->currentChatId_ || filter.isEmpty()) co_return std::nullopt;
    const QString chatId = *self->currentChatId_;
    const std::optional<QString> peerId = self->config_.contactId;
    const ScreenScope::Guard guard = self->screen_.guard();
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    Logger::info(QStringLiteral("🗑️ Clearing chat: ") + chatId + QStringLiteral(" (filter=") + categoryList(filter) +
                 QStringLiteral(")"));
    snacks->show(QStringLiteral("Clearing chat..."), kProgressMs);
    std::shared_ptr<chat::ChatManagementService> management = self->host_.scope.read(chat::chatManagementServiceProvider);
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    std::shared_ptr<chat::PendingMessages> pending = self->pending_.value();
    std::shared_ptr<chat::PaginatedMessagesNotifier> page = self->page_ ? self->page_.value() : nullptr;
    std::optional<int> cleared;
    QString error;
    try {
        auto clearing = management->clearChatFiltered(chatId, filter);
        cleared = co_await std::move(clearing);
        // Only this conversation's optimistic copies go: other screens keep theirs.
        if (pending)
            pending->removeWhere([chatId, peerId](const chat::Message& m) { return pendingBelongsTo(m, chatId, peerId); });
        if (session && session->isCurrent()) session->db().notifyTablesChanged();
        if (page) core::start(page->refresh(), QStringLiteral("chat refresh after clear"));
    } catch (...) {
        error = core::currentExceptionText();
        cleared.reset();
    }
    if (!cleared) {
        Logger::error(QStringLiteral("❌ Error clearing chat: ") + error);
        if (alive(self, guard) && snacks) {
            snacks->hide();
            snacks->show(QStringLiteral("❌ Failed to clear chat: ") + error, kFailedMs, SnackTone::Error);
        }
        co_return std::nullopt;
    }
    if (alive(self, guard) && snacks) {
        snacks->hide();
        snacks->show(QStringLiteral("✅ Cleared ") + QString::number(*cleared) + QStringLiteral(" message") +
                         (*cleared == 1 ? QString() : QStringLiteral("s")),
                     kDoneMs);
    }
    Logger::info(QStringLiteral("✅ Chat cleared: ") + chatId + QStringLiteral(" (") + QString::number(*cleared) +
                 QStringLiteral(" messages)"));
    co_return cleared;
}

bool ChatScreenClearing::noteToSelfHidden() const {
    auto hidden = s_.host_.scope.read(hideNoteToSelfProvider);
    return hidden && hidden->state();
}

void ChatScreenClearing::toggleNoteToSelfHidden() {
    if (!s_.currentChatId_) return;
    auto notifier = s_.host_.scope.read(hideNoteToSelfProvider);
    if (!notifier) return;
    const bool hidden = notifier->state();
    QPointer<SnackBarHost> snacks(&s_.host_.snackBars);
    quint64 shown = 0;
    if (hidden) {
        shown = snacks->show(QStringLiteral("my notes shown in chat list"), kNotesSnackMs);
    } else {
        std::weak_ptr<HideNoteToSelfNotifier> weak = notifier;
        shown =
            snacks->showWithAction(QStringLiteral("my notes hidden from chat list"), QStringLiteral("Undo"), [weak]() {
                if (auto n = weak.lock()) n->setHidden(false);
            });
    }
    // A bar that replaced this one in the meantime stays.
    notesSnack_ = core::clock().singleShot(kNotesSnackMs, [snacks, shown]() {
        if (snacks) snacks->hideShown(shown);
    });
    notifier->setHidden(!hidden);
    Q_EMIT s_.changed();
}

ChatScreenClearing::ChatScreenClearing(ChatScreenState& screen)
    : s_(screen), retention_(std::make_unique<ChatRetentionSheet>()) {}

ChatScreenClearing::~ChatScreenClearing() = default;

QObject* ChatScreenClearing::retentionSheet() const { return retention_.get(); }

void ChatScreenClearing::openAutoDelete() {
    if (!s_.currentChatId_) return;
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    std::function<bool()> shown = [self, guard]() { return alive(self, guard); };
    core::start(showChatRetentionEditor(QPointer<ChatRetentionSheet>(retention_.get()), *s_.currentChatId_,
                                        std::move(shown), QPointer<SnackBarHost>(&s_.host_.snackBars)),
                QStringLiteral("chat auto-delete editor"));
}

}  // namespace velm::app
