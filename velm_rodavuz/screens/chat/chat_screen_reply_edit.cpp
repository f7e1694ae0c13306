#include "velm_rodavuz/screens/chat/chat_screen_reply_edit.h"

#include "core/async.h"
#include "velm_chat/providers/chat_input.h"
#include "velm_chat/providers/paginated_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/logger.h"

#include <QRegularExpression>

namespace velm::app {

using namespace chat_screen;

namespace {

bool replyTargetOnServer(const QString& status) {
    return status == u"sent" || status == u"delivered" || status == u"read";
}

const QString kEditFailed = QStringLiteral("Could not save edit. Check connection and try again.");

}  // namespace

ChatScreenReplyEdit::ChatScreenReplyEdit(ChatScreenState& screen)
    : s_(screen), account_(DraftService::instance().account()) {}

void ChatScreenReplyEdit::settleReplyOnOpen() {
    auto notifier = s_.reply_ ? s_.reply_.value() : nullptr;
    if (!notifier) return;
    const std::optional<QString> active = activeConversationId();
    // Taken on every opening: a reply left behind is offered once, never later.
    const std::shared_ptr<const chat::ReplyState> left = active ? DraftService::instance().takeReply(*active) : nullptr;
    const bool shared = s_.shared_.hasSharedContent() || (s_.config_.sharedText && !s_.config_.sharedText->trimmed().isEmpty());
    const chat::ReplyState& live = notifier->state();
    if (shared && active && live.replyingTo && live.conversationId == active) return;
    notifier->clearReply();
    if (shared && left && left->replyingTo && DraftService::instance().account() == account_) {
        notifier->setReplyingTo(*left->replyingTo, *active, left->senderLabel.value_or(QString()));
    }
}

void ChatScreenReplyEdit::keepReplyForReopening() const {
    auto notifier = s_.reply_ ? s_.reply_.value() : nullptr;
    const std::optional<QString> active = activeConversationId();
    if (!notifier || !account_ || !active) return;
    const chat::ReplyState& state = notifier->state();
    if (state.replyingTo && state.conversationId == active) DraftService::instance().keepReply(*account_, *active, state);
}

std::optional<QString> ChatScreenReplyEdit::activeConversationId() const {
    std::optional<QString> id = s_.currentChatId_;
    if (!id || id->isEmpty()) id = s_.config_.groupId;
    if (!id || id->isEmpty()) id = s_.config_.chatId;
    if (id && id->isEmpty()) id.reset();
    return id;
}

bool ChatScreenReplyEdit::isTemporaryIdOfThisScreen(const QString& conversationId) const {
    return s_.config_.contactId &&
           conversationId.startsWith(QStringLiteral("temp_") + *s_.config_.contactId + QLatin1Char('_'));
}

void ChatScreenReplyEdit::handleReply(const chat::Message& m) {
    const std::optional<QString> own = s_.services_.currentUserId();
    const bool mine = own && m.senderId == *own;
    if ((!own || mine) && !replyTargetOnServer(m.status)) {
        s_.host_.snackBars.show(m.status == u"failed" ? QStringLiteral("That message never sent. Retry it first, then reply.")
                                                       : QStringLiteral("You can reply once this message is sent."),
                                kSnackMs);
        return;
    }
    const std::optional<QString> active = activeConversationId();
    if (active && m.conversationId != *active && !isTemporaryIdOfThisScreen(m.conversationId)) {
        Logger::warning(QStringLiteral("Reply target from another conversation ignored (target=") + m.conversationId +
                        QStringLiteral(" active=") + *active + QStringLiteral(")"));
        s_.host_.snackBars.show(QStringLiteral("Wait for this message to finish sending."), 4000);
        return;
    }
    QString label;
    if (mine) label = QStringLiteral("You");
    else if (s_.isGroupChat()) label = s_.membership_.groupSenderNames.value(m.senderId, memberLabel());
    else label = s_.config_.contactName.isEmpty() ? s_.title() : s_.config_.contactName;
    if (auto notifier = s_.reply_.value()) notifier->setReplyingTo(m, m.conversationId, label);
}

void ChatScreenReplyEdit::replyToShown(const QString& messageId) {
    const ChatRenderModel& model = s_.renderModel();
    const auto at = model.indexById.constFind(messageId);
    if (at == model.indexById.constEnd()) return;
    handleReply(model.messages[size_t(*at)]);
}

bool ChatScreenReplyEdit::replyBelongsHere(const chat::ReplyState& state) const {
    if (!state.replyingTo || !state.conversationId || state.conversationId->isEmpty()) return true;
    if (isTemporaryIdOfThisScreen(*state.conversationId)) return true;
    const std::optional<QString> active = activeConversationId();
    return !active || *state.conversationId == *active;
}

std::optional<chat::Message> ChatScreenReplyEdit::replyForThisChat() const {
    auto notifier = s_.reply_ ? s_.reply_.value() : nullptr;
    if (!notifier || !replyBelongsHere(notifier->state())) return std::nullopt;
    return notifier->state().replyingTo;
}

std::optional<QString> ChatScreenReplyEdit::replyPreviewForThisChat() const {
    auto notifier = s_.reply_ ? s_.reply_.value() : nullptr;
    if (!notifier || !replyForThisChat()) return std::nullopt;
    return resolveReplyPreviewMentions(notifier->state().replyPreviewText());
}

std::optional<QString> ChatScreenReplyEdit::resolveReplyPreviewMentions(const std::optional<QString>& text) const {
    if (!text || !text->contains(QLatin1String("@["))) return text;
    const QHash<QString, QString> names = s_.membership_.groupSenderNames;
    const chat::GroupSenderCache::Names cached =
        s_.currentChatId_ ? chat::GroupSenderCache::get(*s_.currentChatId_) : chat::GroupSenderCache::Names{};
    QString out;
    qsizetype from = 0;
    auto it = chat::mention_parser::mentionMarkerRegex().globalMatch(*text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += text->mid(from, match.capturedStart() - from);
        const QString id = match.captured(1);
        QString name;
        if (id == chat::mention_parser::kMentionAll) {
            out += QStringLiteral("@everyone");
        } else {
            name = names.value(id).trimmed();
            if (name.isEmpty()) name = cached.value(id).trimmed();
            out += name.isEmpty() ? QStringLiteral("@member") : QStringLiteral("@") + name;
        }
        from = match.capturedEnd();
    }
    out += text->mid(from);
    return out;
}

void ChatScreenReplyEdit::handleEditMessage(const chat::Message& message) {
    if (!chat::MessageService::canEditTextMessageLocally(message, s_.services_.currentUserId())) return;
    if (!isEditing() && !s_.sending_.controller->text().trimmed().isEmpty()) {
        core::start(askToEdit(QPointer<ChatScreenState>(&s_), message), QStringLiteral("chat edit discard question"));
        return;
    }
    enterEditMode(message);
}

QCoro::Task<> ChatScreenReplyEdit::askToEdit(QPointer<ChatScreenState> self, chat::Message message) {
    if (!self || !self->host_.dialogs) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    DialogRequest ask;
    ask.title = QStringLiteral("Discard draft?");
    ask.message = QStringLiteral("You have unsaved text in the message box. Editing this message will discard it.");
    ask.actions = {QStringLiteral("Cancel"), QStringLiteral("Discard & edit")};
    QPointer<DialogService> dialogs = self->host_.dialogs;
    auto asking = dialogs->ask(ask);
    const std::optional<QString> answer = co_await std::move(asking);
    if (!alive(self, guard) || answer != QStringLiteral("Discard & edit")) co_return;
    self->replyEdit_.enterEditMode(message);
}

void ChatScreenReplyEdit::enterEditMode(const chat::Message& message, const std::optional<QString>& text) {
    // What was typed before is discarded, and the edited text is no draft.
    if (s_.opening_.draftKeeper) {
        if (!editing_) s_.opening_.draftKeeper->textSent();
        s_.opening_.draftKeeper->setPaused(true);
    }
    // The field shows mentions under the members' names; its wire text keeps the markers.
    s_.sending_.setWireText(text.value_or(message.content.value_or(QString())));
    editing_ = message;
    s_.sending_.updateComposerContext();
    Q_EMIT s_.changed();
}

void ChatScreenReplyEdit::cancelEditMode() {
    if (!editing_) return;
    s_.sending_.input->clearText();
    editing_.reset();
    if (s_.opening_.draftKeeper) s_.opening_.draftKeeper->setPaused(false);
    s_.sending_.updateComposerContext();
    Q_EMIT s_.changed();
}

void ChatScreenReplyEdit::saveEditedMessage(const QString& wireText) {
    if (!editing_ || savingEditIds_.contains(editing_->id)) return;
    const QString newText = wireText.trimmed();
    const QString oldText = editing_->content.value_or(QString()).trimmed();
    const chat::Message message = *editing_;
    // An edit never empties a message, and an unchanged text costs no server call.
    if (newText.isEmpty() || newText == oldText) {
        cancelEditMode();
        return;
    }
    savingEditIds_.insert(message.id);
    cancelEditMode();
    core::start(saveSteps(QPointer<ChatScreenState>(&s_), message, newText), QStringLiteral("chat edit save"));
}

QCoro::Task<> ChatScreenReplyEdit::saveSteps(QPointer<ChatScreenState> self, chat::Message message, QString newText) {
    const ScreenScope::Guard guard = self->screen_.guard();
    auto edit = self->services_.messageActions.editText;
    bool saved = false;
    try {
        auto saving = edit(message.id, newText);
        saved = co_await std::move(saving);
    } catch (...) {
        Logger::error(QStringLiteral("❌ Edit save failed: ") + core::currentExceptionText());
    }
    if (!alive(self, guard)) co_return;
    ChatScreenReplyEdit& part = self->replyEdit_;
    part.savingEditIds_.remove(message.id);
    if (saved) {
        if (auto page = self->page_ ? self->page_.value() : nullptr) {
            auto refreshing = page->refreshPreservingLoadedWindow();
            co_await std::move(refreshing);
        }
        co_return;
    }
    self->host_.snackBars.show(kEditFailed, 4000);
    // The typed text comes back in edit mode, unless the user has started on something else.
    if (!part.isEditing() && self->sending_.controller->text().trimmed().isEmpty()) part.enterEditMode(message, newText);
}

}  // namespace velm::app
