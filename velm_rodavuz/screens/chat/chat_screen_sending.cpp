/*
 * Takes a text from the composer to the message service in two stages. The first, tied to the
 * screen, checks the text, empties the field, finds or creates the conversation and shows an
 * optimistic copy. The second is a queued job that owns copies and weak pointers, so it can finish
 * after the screen has closed. Jobs are bound to the session that was current when this object was
 * made, and a text that could not go out returns to the field or to a draft. The code also keeps
 * the composer informed about the reply, the edit and the group's members.
 */
#include "velm_rodavuz/screens/chat/chat_screen_sending.h"

#include "core/async.h"
#include "platform/screen_wake_lock.h"
#include "velm_chat/database/chat_session.h"
#include "core/date_time.h"
#include "velm_chat/providers/chat_input.h"
#include "velm_chat/providers/message_input.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_chat/utils/view_once_utils.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/composer/attachment_menu_view_model.h"
#include "velm_rodavuz/screens/chat/composer/composer_draft_keeper.h"
#include "velm_rodavuz/screens/chat/composer/composer_extras.h"
#include "velm_rodavuz/screens/chat/composer/composer_voice.h"
#include "velm_rodavuz/screens/chat/composer/group_members_provider.h"
#include "velm_rodavuz/screens/chat/composer/mention_text_editing_controller.h"
#include "velm_rodavuz/screens/chat/composer/message_input_view_model.h"
#include "velm_rodavuz/screens/chat/optimistic_message.h"
#include "velm_rodavuz/screens/chat/send_queue.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/draft_service.h"
#include "velm_rodavuz/utils/link_tracker_preferences.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <algorithm>

namespace velm::app {

using namespace chat_screen;

namespace {

// The optimistic copy of a text on its way out.
chat::Message optimisticText(const QString& id, const QString& conversationId, const QString& senderId,
                             const QString& content, const std::optional<chat::Message>& reply,
                             const std::optional<QString>& replyPreview, const std::optional<QString>& replyMediaPath,
                             bool isAnnouncement, qint64 sequence) {
    chat::Message m = optimistic_message::base(id, conversationId, senderId, QStringLiteral("text"),
                                               QStringLiteral("sending"), sequence);
    m.content = content;
    if (reply) {
        m.replyToMessageId = reply->id;
        m.replyPreview = replyPreview;
        m.replyMediaPath = replyMediaPath;
        m.replyMessageType = reply->type;
    }
    m.isAnnouncement = isAnnouncement;
    // The mentions are read from the text itself: with users u1 and u2 mentioned the field holds
    // ["u1","u2"], and with none it stays unset.
    const QStringList mentioned = chat::mention_parser::mentionedUserIds(content);
    if (!mentioned.isEmpty())
        m.mentions = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(mentioned)).toJson(QJsonDocument::Compact));
    return m;
}


// Answers false when there is no such service, when the service says no and when it throws; only
// the last case is logged. The services are taken by value so they last through the wait.
QCoro::Task<bool> repairInPlace(ChatScreenServices services, QString messageId, QString type) {
    if (!services.reencryptInPlace) co_return false;
    bool repaired = false;
    try {
        auto repairing = services.reencryptInPlace(std::move(messageId), std::move(type));
        repaired = co_await std::move(repairing);
    } catch (...) {
        Logger::error(QStringLiteral("❌ ChatScreen: resend failed: ") + core::currentExceptionText());
    }
    co_return repaired;
}

// Hands one queued text to the message service; the screen may be gone by now.
// It goes only through the session it was queued under: once that one ended it fails
// with NoChatSession instead of leaving through the next account's messaging.
QCoro::Task<> sendToBackend(std::shared_ptr<chat::ChatSession> queuedUnder, ChatScreenServices services,
                            std::shared_ptr<chat::PendingMessages> pending, QPointer<SnackBarHost> snacks,
                            std::function<void(QString)> restore, QString content, QString conversationId,
                            QString messageId, chat::MessageService::SendOptions options) {
    Logger::info(
        QStringLiteral("🔍 ChatScreen: Sending message to backend for conversation ") + conversationId +
        (options.replyToMessageId ? QStringLiteral(" (reply to ") + *options.replyToMessageId + ")" : QString()));
    bool sent = false;
    std::optional<QString> error;
    try {
        // Inside the try on purpose: an ended session throws here and takes the same way out as a
        // failed send, so the text is given back.
        chat::ChatSession::requireStillCurrent(queuedUnder);
        auto sending = services.sendText(content, conversationId, options);
        sent = co_await std::move(sending);
    } catch (...) {
        error = core::currentExceptionText();
    }
    if (error) {
        Logger::error(QStringLiteral("💥 ChatScreen: Error sending to backend: ") + *error);
        // The bar is the account's own: the next one who signed in is told nothing of it.
        if (snacks && chat::ChatSession::stillCurrent(queuedUnder)) showSendFailure(*snacks, *error);
        // Marked as failed before restore runs, since restore may remove this entry. Where restore
        // leaves it, it stays in the list as failed.
        if (pending) pending->markAsFailed(messageId, *error);
        // Empty for a resend, whose text is not put back into the field.
        if (restore) restore(*error);
        co_return;
    }
    if (sent) {
        Logger::info(QStringLiteral("✅ ChatScreen: Message sent to backend successfully"));
        co_return;
    }
    Logger::error(QStringLiteral("❌ ChatScreen: Message sending failed"));
    // A plain false from the service only marks the message as failed; the text is given back only
    // after an exception.
    if (pending) pending->markAsFailed(messageId, QStringLiteral("Failed to send"));
}

}  // namespace

// The callbacks made here capture this object and reach the screen through s_, so neither the
// composer nor the extras may call them once it is gone. One controller is shared by input and the
// composer, which makes them work on the same field.
ChatScreenSending::ChatScreenSending(ChatScreenState& screen)
    : controller(std::make_shared<MentionTextEditingController>()),
      input(std::make_shared<chat::ChatInput>(controller)),
      composerState(std::make_unique<chat::MessageInput>(platform::ScreenWakeLock::instance())),
      s_(screen),
      session_(chat::ChatSession::current()),
      sendQueue_(SendQueue::create()) {
    ComposerActions actions;
    // The same button saves during an edit and sends otherwise; the state is asked at the press,
    // not when the callback is made.
    actions.sendText = [this](const QString& wire) {
        if (s_.replyEdit_.isEditing()) s_.replyEdit_.saveEditedMessage(wire);
        else send(wire, false);
    };
    // During an edit this does nothing, so an edit cannot turn into a new announcement.
    actions.sendAsAnnouncement = [this](const QString& wire) {
        if (!s_.replyEdit_.isEditing()) send(wire, true);
    };
    actions.cancelEdit = [this]() { s_.replyEdit_.cancelEditMode(); };
    actions.sendFile = [this](const QString& path) { sendFile(path); };
    actions.pasteImage = [this]() { return pasteImage(); };
    actions.sendSticker = [this](const QString& id, const QString& path) { sendSticker(id, path); };
    // A card written in the composer is sent once the user confirms it ("Send contact?").
    actions.sendContact = [this](const QString& name, const QStringList& phones) {
        core::start(ChatScreenSharedMedia::confirmSharedContact(QPointer<ChatScreenState>(&s_), name, phones),
                    QStringLiteral("contact card"));
    };
    actions.cancelReply = [this]() {
        if (auto reply = s_.reply_.value()) reply->clearReply();
    };
    composer = std::make_unique<MessageInputViewModel>(controller, std::move(actions), composerState.get());
    // A sticker picked in the extras goes through the composer's own sendSticker instead of
    // straight to the one here.
    extras = std::make_unique<ComposerExtras>(
        *composerState, attachmentActions(),
        [this](const QString& path, const QString& duration, const QList<double>& waveform) {
            sendVoiceNote(path, duration, waveform);
        },
        s_.host_.snackBars, s_.host_.dialogs, nullptr, nullptr,
        [this](const QString& id, const QString& path) { composer->sendSticker(id, path); });
}

ChatScreenSending::~ChatScreenSending() = default;

std::optional<chat::Message> ChatScreenSending::replyForThisChat() const { return s_.replyEdit_.replyForThisChat(); }

// Builds the context anew each time and replaces the old one whole, so reply fields of a cancelled
// reply fall back to their defaults without being cleared one by one.
void ChatScreenSending::updateComposerContext() {
    ComposerContext context;
    context.conversationId = s_.currentChatId_;
    context.isGroupChat = s_.isGroupChat();
    context.isGroupAdmin = isGroupAdmin();
    context.isEditing = s_.replyEdit_.isEditing();
    auto reply = s_.reply_ ? s_.reply_.value() : nullptr;
    // Both are needed: the message gives the id, type and content, the notifier the sender's
    // label.
    if (const auto replying = replyForThisChat(); replying && reply) {
        context.isReplying = true;
        // A view-once message this screen removed after it was seen still quotes as one.
        const bool viewOnce = chat::view_once_utils::isViewOnceMessage(replying->content) ||
                              s_.actions_.locallyDeletedMessageIds().contains(replying->id);
        context.replyPreviewText = viewOnce ? QStringLiteral("👁 View once")
                                       : s_.replyEdit_.replyPreviewForThisChat();
        context.replySenderName = reply->state().senderLabel;
        context.replyMediaPath = replyMediaPathForThisChat();
        context.replyMessageType = replying->type;
    }
    extras->voice().setConversationId(s_.currentChatId_);
    composer->setContext(context);
}

// Joins two sources: the membership says who is listed, this device's rows and the known sender
// names say how they are called. With members a and b and local rows for a and c, the list has a
// and b, and c is left out.
void ChatScreenSending::updateComposerMembers() {
    if (!s_.isGroupChat()) return;
    // This device's members give names and usernames; the live list says who is in.
    QHash<QString, GroupMember> local;
    const QString conversationId = s_.config_.groupId.value_or(s_.config_.chatId.value_or(QString()));
    // Subscribes once per conversation. The listener calls this method again, so without the check
    // each change would set up another subscription.
    if (!localMembers_.element() || localMembersOf_ != conversationId) {
        localMembersOf_ = conversationId;
        localMembers_ = s_.host_.scope.listen(groupMembersProvider(conversationId));
        localMembers_.onChange([this]() { updateComposerMembers(); });
    }
    try {
        for (const GroupMember& m : localMembers_.value()) local.insert(m.userId, m);
    } catch (...) {
        // Without this device's rows the names come from the group's senders.
    }
    QList<GroupMember> members;
    for (const QString& id : s_.membership_.memberIds) {
        const GroupMember known = local.value(id, GroupMember{id, memberLabel(), QString()});
        // The general member label doubles as the sign of a missing name. Such a member takes the
        // name known from the group's messages, if there is one, but keeps the username of the
        // local row.
        if (known.label != memberLabel()) {
            members.append(known);
        } else {
            members.append(GroupMember{id, s_.membership_.groupSenderNames.value(id, memberLabel()), known.username});
        }
    }
    std::stable_sort(members.begin(), members.end(), group_members::labelOrder);
    composer->setGroupMembers(members, s_.services_.currentUserId().value_or(QString()));
}

// Text with mentions holds user ids, so it goes through the controller, which gets a way to turn
// ids into names; other text is set as it is.
void ChatScreenSending::setWireText(const QString& draft) {
    if (chat::mention_parser::hasMentions(draft)) {
        // A copy of the names, so the lookup does not depend on the membership staying unchanged.
        // An id without a name gives nullopt.
        const QHash<QString, QString> names = s_.membership_.groupSenderNames;
        controller->setFromWireText(draft, [names](const QString& userId) -> std::optional<QString> {
            auto it = names.constFind(userId);
            if (it == names.constEnd()) return std::nullopt;
            return *it;
        });
        return;
    }
    input->setText(draft);
}

// False as long as the own id or the local chat row is missing, so admin rights show up only once
// both are known.
bool ChatScreenSending::isGroupAdmin() const {
    const std::optional<QString> own = s_.services_.currentUserId();
    const std::optional<chat::Chat>& chat = s_.membership_.localChat;
    return own && chat && chat->type == u"group" && idList(chat->adminIds).contains(*own);
}

void ChatScreenSending::send(const QString& wireText, bool isAnnouncement) {
    core::start(ChatScreenSending::sendAndConfirm(QPointer<ChatScreenState>(&s_), wireText, isAnnouncement),
                QStringLiteral("chat send"));
}

// Waits until the text is queued, not until it is delivered, so the announcement notice can appear
// before the backend has answered.
QCoro::Task<> ChatScreenSending::sendAndConfirm(QPointer<ChatScreenState> self, QString wireText, bool isAnnouncement) {
    auto sending = sendTextSteps(self, std::move(wireText), isAnnouncement);
    const bool queued = co_await std::move(sending);
    // Only a message on its way is an announcement posted.
    if (queued && isAnnouncement && self) self->host_.snackBars.show(QStringLiteral("📣 Posted as announcement"), 2000);
}

// Answers true only if a message was queued; a stored note also gives false, so it is not reported
// as an announcement. The order matters: checks that can refuse come before the field is emptied,
// the reply is read before it is cleared, and the optimistic copy exists before the job that may
// mark it as failed.
QCoro::Task<bool> ChatScreenSending::sendTextSteps(QPointer<ChatScreenState> self, QString wireText,
                                                   bool isAnnouncement) {
    if (!self) co_return false;
    const ScreenScope::Guard guard = self->screen_.guard();
    QString text = wireText.trimmed();
    if (text.isEmpty()) co_return false;
    const std::optional<QString> own = self->services_.currentUserId();
    // Read before the first wait. The account can change while the tracker question is open or the
    // chat is being made, and a saved draft must go to the account the text was typed under.
    const std::optional<chat::AccountId> typedUnder = DraftService::instance().account();
    if (!own) {
        showSendFailure(self->host_.snackBars, QStringLiteral("Authentication not ready"));
        co_return false;
    }
    // Known this early because the notes chat needs no recipient and is exempt from the check
    // below.
    const bool noteToSelf = self->sending_.isNoteToSelf(*own);
    if (!self->isGroupChat() && !noteToSelf && !self->currentChatId_ && !self->config_.contactId) {
        // Neither a conversation nor a contact to make one with: nothing to send to.
        self->host_.snackBars.show(kNoRecipient, kSnackMs);
        co_return false;
    }
    // A second press while the conversation is being created is not a second message.
    if (self->sending_.creatingChat) co_return false;
    // Tracking parameters of its links; a dismissed question keeps the text unsent.
    const std::optional<QString> checked = co_await applySenderTrackerRule(text, self->host_.dialogs);
    // The field has not been touched up to here, so leaving now costs the user nothing.
    if (!checked || !alive(self, guard)) co_return false;
    text = *checked;

    // Taken before clearReply() below; read afterwards, the message would go out without its
    // quote.
    const std::optional<chat::Message> reply = self->sending_.replyForThisChat();
    const std::optional<QString> replyPreview = self->replyEdit_.replyPreviewForThisChat();
    const std::optional<QString> replyMediaPath = self->sending_.replyMediaPathForThisChat();
    // Emptied before the conversation is resolved, which can take a while. From here on a failure
    // has to put the text back itself.
    self->sending_.input->clearText();
    if (auto notifier = self->reply_.value()) notifier->clearReply();
    if (self->opening_.draftKeeper) self->opening_.draftKeeper->textSent();

    // A note is stored directly: no conversation is created, no optimistic copy is shown and the
    // send queue is not used.
    if (noteToSelf) {
        chat::NoteToSelf note;
        note.messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        note.senderId = *own;
        note.content = text;
        if (reply) {
            note.replyToMessageId = reply->id;
            note.replyPreview = replyPreview;
            note.replyMediaPath = replyMediaPath;
            note.replyMessageType = reply->type;
        }
        try {
            self->services_.storeNote(self->sending_.noteToSelfChatId(*own), note);
        } catch (...) {
            // Gives back the text as it was typed, before trimming and the link rule.
            self->sending_.restoreUnsent(wireText, reply, core::currentExceptionText());
        }
        co_return false;
    }

    // One id for both the optimistic copy and the send options, so a later failure can be matched
    // to the copy on screen.
    const QString messageId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::optional<QString> conversationId;
    {
        auto resolving = conversationForSend(self);
        const ConversationForSend target = co_await std::move(resolving);
        // The screen closed while the chat was being made. If the chat was created all the same,
        // the text is kept as its draft, since there is no field left to put it in.
        if (!target.id && !alive(self, guard)) {
            if (target.error) Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ") + *target.error);
            else if (target.createdAfterClose)
                DraftService::instance().saveDraftFor(typedUnder, *target.createdAfterClose, wireText);
            co_return false;
        }
        if (!target.id) {
            if (target.error) {
                Logger::error(QStringLiteral("💥 ChatScreen: Error in optimistic UI update: ") + *target.error);
                self->sending_.restoreUnsent(wireText, reply, *target.error);
                Q_EMIT self->changed();
            }
            co_return false;
        }
        // An id comes back only if there was no wait or the screen was found alive after it, so
        // self is used below without another check.
        conversationId = target.id;
    }

    // Added before the send is queued, so that a quick failure already finds an entry to mark.
    if (auto pending = self->pending_.value())
        pending->addPendingMessage(optimisticText(messageId, *conversationId, *own, text, reply, replyPreview,
                                                  replyMediaPath, isAnnouncement, self->window_.nextOptimisticSequenceNumber()));
    self->scrollToBottom(false);

    chat::MessageService::SendOptions options;
    options.providedMessageId = messageId;
    if (reply) {
        options.replyToMessageId = reply->id;
        options.replyPreviewContent = replyPreview;
        options.replyMediaPath = replyMediaPath;
        options.replyMessageType = reply->type;
    }
    options.recipientId = self->sending_.recipient();
    options.isAnnouncement = isAnnouncement;
    self->sending_.enqueueSend(text, messageId, *conversationId, std::move(options));
    // Means queued, not delivered; the outcome is handled by the job.
    co_return true;
}

// Tries three ways in turn: the id the screen already has, the group's id from the configuration,
// and a new direct chat with the contact. Only the last one waits. The result carries an id, an
// error, or the id of a chat finished after the screen had closed.
QCoro::Task<ChatScreenSending::ConversationForSend> ChatScreenSending::conversationForSend(QPointer<ChatScreenState> self) {
    ConversationForSend out;
    const ScreenScope::Guard guard = self->screen_.guard();
    out.id = self->currentChatId_;
    const std::optional<QString> groupTarget = self->config_.groupId ? self->config_.groupId : self->config_.chatId;
    if (!out.id && self->isGroupChat() && groupTarget) {
        out.id = groupTarget;
        // The screen takes over the group's id, so the next send finds it in the first step.
        self->opening_.setCurrentChatId(*groupTarget);
    }
    if (out.id || !self->config_.contactId) {
        // Files waiting for a conversation go to the one there is, or fail without one.
        if (const auto waiting = std::exchange(self->sending_.firstConversation_, nullptr))
            waiting->settle(self->pending_.value(), out.id, QStringLiteral("no conversation"));
        co_return out;
    }
    // The name is for the waiting text only; without a local row of the contact it stays "your
    // contact".
    const QString peer = *self->config_.contactId;
    QString name = QStringLiteral("your contact");
    for (const chat::User& user : self->services_.usersByIds({peer}))
        name = chat::user_display_name::resolveSafeUserLabel(user.displayName, name, user.username, user.nickname);
    // What waits for this making: the files shown under a temporary id meanwhile.
    std::shared_ptr<FirstConversation> first = self->sending_.firstConversation_;
    // Files may already be waiting for this conversation; they and this text then share one object
    // and learn the result together.
    if (!first) first = self->sending_.firstConversation_ = std::make_shared<FirstConversation>();
    const std::shared_ptr<chat::PendingMessages> pending = self->pending_.value();
    // Makes sendTextSteps refuse further texts during the wait. It is reset only when the screen
    // is still alive, on success and on failure alike.
    self->sending_.creatingChat = true;
    self->sending_.waitingText = QStringLiteral("Creating encrypted chat with ") + name + QStringLiteral("...");
    QPointer<Navigator> navigator(&self->host_.navigator);
    // The user cannot dismiss this dialog, so the code has to close it after success and failure.
    const int dialog = navigator->showDialog(QStringLiteral("creating_chat"),
                                             {{"message", self->sending_.waitingText}, {"dismissible", false}});
    Q_EMIT self->changed();
    QString created;
    try {
        auto creating = self->services_.createDirectChat(peer);
        created = co_await std::move(creating);
    } catch (...) {
        out.error = core::currentExceptionText();
    }
    // Done before the check for the screen, since the dialog belongs to the navigator and would
    // otherwise stay open over whatever follows.
    if (navigator) navigator->close(dialog);
    // Also before that check: the waiting files must get their answer even if the screen is gone.
    // An empty id counts as a failure here.
    first->settle(pending, !out.error && !created.isEmpty() ? std::optional<QString>(created) : std::nullopt,
                  out.error.value_or(QStringLiteral("no conversation")));
    // Reset only if it is still the object of this attempt; a newer one put there during the wait
    // is left alone.
    if (self && self->sending_.firstConversation_ == first) self->sending_.firstConversation_.reset();
    if (!alive(self, guard)) {
        // Kept apart from id, so the caller saves a draft instead of sending from a closed screen.
        if (!out.error && !created.isEmpty()) out.createdAfterClose = created;
        co_return out;
    }
    self->sending_.creatingChat = false;
    self->sending_.waitingText.clear();
    if (out.error || created.isEmpty()) {
        // An empty id without an exception gets an error text too, so the caller restores the
        // message instead of dropping it.
        if (!out.error) out.error = QStringLiteral("no conversation");
        Q_EMIT self->changed();
        co_return out;
    }
    out.id = created;
    // Set before the signal goes out, so a listener that asks the screen already sees the new
    // conversation.
    self->opening_.setCurrentChatId(created);
    chat::ActiveChatManager::instance().pushActive(created);
    Q_EMIT self->conversationCreated(peer, created);
    co_return out;
}

// Undoes the emptying of the field after a failed attempt: the text and its reply come back, the
// draft is saved and the user is told why.
void ChatScreenSending::restoreUnsent(const QString& wireText, const std::optional<chat::Message>& reply,
                                    const QString& error) {
    // Never over what the user typed since.
    if (controller->text().isEmpty()) {
        // Goes through setWireText so that mentions appear with names again, not as raw ids.
        setWireText(wireText);
        if (reply && s_.currentChatId_)
            if (auto notifier = s_.reply_.value()) notifier->setReplyingTo(*reply, *s_.currentChatId_, QString());
    }
    // Saves what the field holds now: the restored text, or what the user has typed in the
    // meantime.
    if (s_.currentChatId_) DraftService::instance().saveDraft(*s_.currentChatId_, controller->wireText());
    showSendFailure(s_.host_.snackBars, error);
}

// Gathers all the job needs while the screen is alive. Services, session and texts are copied and
// the screen is held weakly, because the job may run after the screen has closed.
void ChatScreenSending::enqueueSend(QString content, QString messageId, QString conversationId,
                                  chat::MessageService::SendOptions options) {
    std::shared_ptr<chat::PendingMessages> pending = s_.pending_.value();
    QPointer<SnackBarHost> snacks(&s_.host_.snackBars);
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    const std::optional<chat::AccountId> typedUnder = DraftService::instance().account();
    // A send that failed outright gives its text back: to the field when the screen is
    // still open and the field is empty, else to the conversation's draft of the account it
    // was typed under.
    std::function<void(QString)> restore = [self, guard, pending, content, messageId, conversationId,
                                            typedUnder](QString) {
        DraftService& drafts = DraftService::instance();
        // Another account is active, so neither the field nor the pending entry is touched; the
        // text goes into the draft of the account it came from.
        if (drafts.account() != typedUnder) {
            drafts.saveDraftFor(typedUnder, conversationId, content);
            return;
        }
        // The entry is removed because the text is back in the field; left in place, the same
        // message would show twice.
        if (alive(self, guard) && self->sending_.controller->text().isEmpty()) {
            if (pending) pending->removePendingMessages({messageId});
            self->sending_.setWireText(content);
            drafts.saveDraft(conversationId, content);
            return;
        }
        // An existing draft is not overwritten. The failed entry then stays in the list and still
        // holds the text.
        if (!drafts.getDraft(conversationId)) {
            if (pending) pending->removePendingMessages({messageId});
            drafts.saveDraft(conversationId, content);
        }
    };
    ChatScreenServices services = s_.services_;
    // The session from construction, not the one current now, so a screen left over from an
    // earlier account cannot queue work for the next one.
    std::shared_ptr<chat::ChatSession> session = session_;
    // The queue gets a callable, so sending starts only when the queue calls it. Its captures are
    // passed on by value and stay in the coroutine's frame even after the lambda is gone.
    sendQueue_->enqueue([session, services, pending, snacks, restore, content, conversationId, messageId, options]() {
        return sendToBackend(session, services, pending, snacks, restore, content, conversationId, messageId, options);
    });
}

// Sends the text again under its old id, so another failure marks the same entry. No restore is
// passed, which leaves the field and the drafts untouched.
void ChatScreenSending::resendFailed(const QString& content, const QString& conversationId, const QString& messageId,
                                     const QString& messageType) {
    chat::MessageService::SendOptions options;
    options.messageType = messageType;
    options.providedMessageId = messageId;
    options.recipientId = recipient();
    ChatScreenServices services = s_.services_;
    std::shared_ptr<chat::PendingMessages> pending = s_.pending_.value();
    QPointer<SnackBarHost> snacks(&s_.host_.snackBars);
    std::shared_ptr<chat::ChatSession> session = session_;
    sendQueue_->enqueue([session, services, pending, snacks, content, conversationId, messageId, options]() {
        return sendToBackend(session, services, pending, snacks, {}, content, conversationId, messageId, options);
    });
}

bool ChatScreenSending::isNoteToSelf(const QString& ownId) const {
    // Opened as the notes chat, it is one before its id is known.
    if (s_.config_.isNoteToSelf) return true;
    // The notes chat is keyed by the user's own id, however the screen was opened.
    if (ownId.isEmpty() || s_.isGroupChat()) return false;
    // An unset id is unequal to the own id, so a screen with none of the three set is not taken
    // for the notes chat.
    return s_.currentChatId_ == ownId || s_.config_.chatId == ownId || s_.config_.contactId == ownId;
}

// Takes the first id that is set and not empty, in the order of this list. With no current chat,
// an empty chatId and contactId "u1" the result is "u1"; with nothing usable it is the user's own
// id.
QString ChatScreenSending::noteToSelfChatId(const QString& ownId) const {
    for (const std::optional<QString>& id :
         {s_.currentChatId_, s_.config_.chatId, s_.config_.groupId, s_.config_.contactId}) {
        if (id && !id->isEmpty()) return *id;
    }
    return ownId;
}

// Unset for a group, which has no single recipient. For a direct chat the configured contact comes
// before the peer of the local row.
std::optional<QString> ChatScreenSending::recipient() const {
    if (s_.isGroupChat()) return std::nullopt;
    if (s_.config_.contactId) return s_.config_.contactId;
    // Opened without a contact (the split view's tile of a peer without a local row): the
    // chat row names the peer; without one the message service asks the server.
    const std::optional<chat::Chat>& chat = s_.membership_.localChat;
    // The row can hold the word "unknown" in place of a peer, which must not be used as an
    // address.
    if (chat && chat->participantId && !chat->participantId->isEmpty() && *chat->participantId != u"unknown")
        return chat->participantId;
    return std::nullopt;
}

// The services are copied into the coroutine, so the repair goes on if the screen closes
// meanwhile.
QCoro::Task<bool> ChatScreenSending::resendUndecryptable(chat::Message message) {
    // A recipient could not read the row: the same row is encrypted again in place, so the
    // recipient's copy of it becomes readable; no new message is made.
    return repairInPlace(s_.services_, message.id, message.type);
}

}  // namespace velm::app
