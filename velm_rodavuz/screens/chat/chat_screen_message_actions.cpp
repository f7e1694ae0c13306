#include "velm_rodavuz/screens/chat/chat_screen_message_actions.h"

#include "core/activity.h"
#include "core/async.h"
#include "core/providers.h"
#include "velm_chat/database/chat_session.h"
#include "supabase/supabase_client.h"
#include "velm_chat/providers/message_service_provider.h"
#include "velm_chat/providers/pending_messages_provider.h"
#include "velm_chat/providers/reply_state_provider.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/friendship_service.h"
#include "velm_chat/services/messaging/message_service.h"
#include "velm_chat/services/transfer/media_path_resolver.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/chat_screen_membership.h"
#include "velm_rodavuz/screens/chat/note_to_self_reactions.h"
#include "velm_rodavuz/screens/chat/reaction_emoji_sheet.h"
#include "velm_rodavuz/screens/chat/shared_user_button.h"
#include "velm_rodavuz/screens/chat/sticker_save.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/utils/chat_media_save_helper.h"
#include "velm_rodavuz/utils/logger.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <stdexcept>

namespace velm::app {

using namespace chat_screen;

namespace {

QCoro::Task<bool> toggleThrough(std::shared_ptr<chat::MessageService> service, QString messageId, QString emoji,
                                std::optional<QString> recipient) {
    if (!service) co_return false;
    auto toggling = service->toggleReaction(std::move(messageId), std::move(emoji), std::move(recipient));
    const bool sent = co_await std::move(toggling);
    co_return sent;
}

QCoro::Task<bool> dismissThrough(std::shared_ptr<chat::MessageService> service, QString messageId) {
    if (!service) co_return false;
    auto dismissing = service->dismissAnnouncement(std::move(messageId));
    const bool dismissed = co_await std::move(dismissing);
    co_return dismissed;
}

QCoro::Task<bool> editThrough(std::shared_ptr<chat::MessageService> service, QString messageId, QString newText) {
    if (!service) co_return false;
    auto editing = service->editTextMessage(std::move(messageId), std::move(newText));
    const bool saved = co_await std::move(editing);
    co_return saved;
}

QCoro::Task<> deleteThrough(std::shared_ptr<chat::MessageService> service, QString messageId) {
    if (!service) throw std::runtime_error("the message service is not running");
    auto deleting = service->deleteMessageForEveryone(std::move(messageId));
    co_await std::move(deleting);
}

QCoro::Task<> hardDeleteHere(QString messageId) {
    auto deleting = chat::DatabaseService::instance().hardDeleteMessage(std::move(messageId));
    co_await std::move(deleting);
}

QCoro::Task<std::optional<std::pair<QString, QString>>> findUsernameOnServer(QString username) {
    supabase::PostgrestQuery query = chat::direct_backend::client().from(QStringLiteral("profiles"));
    query.select(QStringLiteral("id, username, display_name")).eq(QStringLiteral("username"), username).limit(1);
    auto reading = chat::direct_backend::execute(std::move(query));
    const QJsonValue answer = co_await std::move(reading);
    const QJsonArray rows = answer.toArray();
    if (rows.isEmpty()) co_return std::nullopt;
    const QJsonObject row = rows.first().toObject();
    const QJsonValue display = row.value(QStringLiteral("display_name"));
    co_return std::make_pair(row.value(QStringLiteral("id")).toString(),
                             display.isString() ? display.toString() : QString());
}

}  // namespace

// A deleted message goes from the list at once: its send's local copy with it (the list
// would draw that copy in its place), and the loaded window is read again.
void ChatScreenMessageActions::afterDeleted(QPointer<ChatScreenState> self, const QString& messageId) {
    if (!self) return;
    if (std::shared_ptr<chat::PendingMessages> pending = self->pending_ ? self->pending_.value() : nullptr)
        pending->removePendingMessages({messageId});
    self->selection().refreshAfterMutation();
}

MessageActionServices withDefaultMessageActions(MessageActionServices s, core::ProviderScope* scope) {
    if (!s.toggleReaction)
        s.toggleReaction = [scope](QString messageId, QString emoji, std::optional<QString> recipient) {
            return toggleThrough(scope->read(chat::messageServiceProvider), std::move(messageId), std::move(emoji),
                                 std::move(recipient));
        };
    if (!s.dismissAnnouncement)
        s.dismissAnnouncement = [scope](QString messageId) {
            return dismissThrough(scope->read(chat::messageServiceProvider), std::move(messageId));
        };
    if (!s.deleteForEveryone)
        s.deleteForEveryone = [scope](QString messageId) {
            return deleteThrough(scope->read(chat::messageServiceProvider), std::move(messageId));
        };
    if (!s.editText)
        s.editText = [scope](QString messageId, QString newText) {
            return editThrough(scope->read(chat::messageServiceProvider), std::move(messageId), std::move(newText));
        };
    if (!s.deleteLocally) s.deleteLocally = hardDeleteHere;
    if (!s.setStarred)
        s.setStarred = [](const QString& messageId, bool starred) {
            chat::DatabaseService::instance().setMessageStarred(messageId, starred);
        };
    if (!s.copyText)
        s.copyText = [](const QString& text) {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
        };
    if (!s.findUsername) s.findUsername = findUsernameOnServer;
    if (!s.isFriend) s.isFriend = [](const QString& userId) { return chat::FriendshipService::isFriendCached(userId); };
    if (!s.openFile) s.openFile = launchWithDesktop;
    return s;
}

ChatScreenMessageActions::ChatScreenMessageActions(ChatScreenState& screen) : s_(screen) {
    QPointer<ChatScreenState> self(&screen);
    MessageMenuActions a;
    a.reply = [this](const chat::Message& m) { reply(m); };
    a.edit = [self](const chat::Message& m) {
        if (self) self->replyEdit_.handleEditMessage(m);
    };
    a.copy = [this](const chat::Message& m) { copy(m); };
    a.star = [self](const chat::Message& m, bool starred) {
        if (self) self->services_.messageActions.setStarred(m.id, starred);
    };
    a.deleteForMe = [self](const chat::Message& m, bool isMe) {
        core::start(deleteForMe(self, m, isMe), QStringLiteral("message delete for me"));
    };
    a.deleteForEveryone = [self](const chat::Message& m) {
        core::start(deleteForEveryone(self, m), QStringLiteral("message delete for everyone"));
    };
    a.saveVoice = [self](const chat::Message& m) {
        if (!self) return;
        QString file;
        try {
            file = chat::MediaPathResolver::resolve(m.mediaPath.value_or(QString()).trimmed());
        } catch (...) {
            return;
        }
        if (file.isEmpty() || file.startsWith(QLatin1String("http"))) return;
        const ChatMediaSaveHelper::Ui ui{self->host_.dialogs, &self->host_.snackBars};
        core::start(QStringLiteral("voice note save"),
                    [&] { return ChatMediaSaveHelper::saveVoiceMessage(ui, file, m.createdAt); });
    };
    a.saveSticker = [self](const chat::Message& m) {
        if (self) core::start(saveSticker(self, m.mediaPath.value_or(QString())), QStringLiteral("message save sticker"));
    };
    a.react = [this](const QString& messageId, const QString& emoji) { react(messageId, emoji); };
    a.moreReactions = [this](const QString& messageId) { emojiSheet_->openFor(messageId); };
    a.select = [self](const chat::Message& m) {
        if (self) self->selection_->enter(m.id);
    };
    a.forward = [self](const chat::Message& m) {
        if (self) self->selection_->forwardOne(m);
    };
    a.report = [self](const chat::Message& m) {
        if (self) self->reportMessage(m);
    };
    a.info = [self](const chat::Message& m) {
        if (self) self->infoRoutes_->openMessageInfo(m);
    };
    menu_ = std::make_unique<MessageContextMenu>(std::move(a));
    emojiSheet_ = std::make_unique<ReactionEmojiSheet>(
        [this](const QString& messageId, const QString& emoji) { react(messageId, emoji); });
}

ChatScreenMessageActions::~ChatScreenMessageActions() { menu_->dismiss(); }

QString ChatScreenMessageActions::contactName() const {
    return s_.config_.contactName.isEmpty() ? s_.title() : s_.config_.contactName;
}

QCoro::Task<> ChatScreenMessageActions::saveSticker(QPointer<ChatScreenState> self, QString mediaPath) {
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    auto saving = sticker_save::addToMyStickers(std::move(mediaPath));
    const sticker_save::Notice notice = co_await std::move(saving);
    if (snacks && !notice.text.isEmpty()) snacks->show(notice.text, 4000, notice.tone);
}

bool ChatScreenMessageActions::reactionsAllowed() const {
    return !s_.membership_.isOtherUserBlocked && s_.bottomSlot() == QLatin1String("composer");
}

bool ChatScreenMessageActions::reactionsOffered() const { return s_.membership_.isOtherUserBlocked || reactionsAllowed(); }

QCoro::Task<QHash<QString, QString>> ChatScreenMessageActions::reactorNames(QPointer<ChatScreenState> self,
                                                                           QStringList userIds) {
    QHash<QString, QString> names;
    if (!self) co_return names;
    const std::optional<QString> own = self->services_.currentUserId();
    if (self->isGroupChat()) {
        auto merging = ChatScreenMembership::mergeGroupSenderNames(self, userIds);
        co_await std::move(merging);
        if (!self) co_return names;
    }
    for (const QString& id : userIds) {
        if (own && id == *own) names.insert(id, QStringLiteral("You"));
        else if (self->isGroupChat()) names.insert(id, self->membership_.groupSenderNames.value(id, memberLabel()));
        else names.insert(id, self->actions_.contactName());
    }
    co_return names;
}

void ChatScreenMessageActions::openMenu(const chat::Message& message, bool isMe, QRectF bubble, QSizeF overlay,
                                        BubbleCorners holeCorners) {
    MenuCallbacks callbacks;
    const bool composing = s_.bottomSlot() == QLatin1String("composer");
    callbacks.reply = composing;
    callbacks.edit = composing;
    callbacks.reaction = reactionsOffered();
    callbacks.forward = true;
    callbacks.report = !s_.config_.isNoteToSelf;
    callbacks.info = true;
    callbacks.select = message.type != QLatin1String("system") && !message.isSystemMessage;
    menu_->openFor(message, isMe, s_.services_.currentUserId(), callbacks, bubble, overlay, holeCorners);
}

void ChatScreenMessageActions::reply(const chat::Message& m) { s_.replyEdit_.handleReply(m); }

void ChatScreenMessageActions::copy(const chat::Message& m) {
    const QString text = m.content.value_or(QString());
    if (text.isEmpty()) return;
    s_.services_.messageActions.copyText(text);
    s_.host_.snackBars.show(QStringLiteral("Message copied"), 2000);
}

void ChatScreenMessageActions::react(const QString& messageId, const QString& emoji) {
    if (s_.membership_.isOtherUserBlocked) {
        s_.host_.snackBars.show(QStringLiteral("You blocked ") + contactName() + QStringLiteral(". Unblock to react."));
        return;
    }
    if (!reactionsAllowed() || emoji.isEmpty()) return;
    core::start(reactSteps(QPointer<ChatScreenState>(&s_), messageId, emoji), QStringLiteral("message reaction"));
}

QCoro::Task<> ChatScreenMessageActions::reactSteps(QPointer<ChatScreenState> self, QString messageId, QString emoji) {
    if (!self) co_return;
    const std::optional<QString> own = self->services_.currentUserId();
    if (own && self->sending_.isNoteToSelf(*own)) {
        note_to_self_reactions::toggle(messageId, emoji, *own);
        co_return;
    }
    const std::optional<QString> recipient = self->sending_.recipient();
    auto toggle = self->services_.messageActions.toggleReaction;
    auto toggling = toggle(messageId, emoji, recipient);
    const bool sent = co_await std::move(toggling);
    if (!sent) Logger::warning(QStringLiteral("REACTION: not sent for ") + messageId);
}

QCoro::Task<> ChatScreenMessageActions::deleteForMe(QPointer<ChatScreenState> self, chat::Message m, bool isMe) {
    if (!self || !self->host_.dialogs) co_return;
    const bool ownAnnouncement = m.isAnnouncement && isMe;
    DialogRequest ask;
    ask.title = m.isAnnouncement ? QStringLiteral("Delete announcement?") : QStringLiteral("Delete Message");
    if (ownAnnouncement)
        ask.message = QStringLiteral(
            "This is a group announcement. It will be deleted from this device only — but it will also be dismissed "
            "from the announcement banner for everyone. The message stays in other members' chat history as a normal "
            "message. This action cannot be undone.");
    else if (m.isAnnouncement)
        ask.message = QStringLiteral(
            "This announcement will be removed from your announcement banner and permanently deleted from this device. "
            "This action cannot be undone.");
    else
        ask.message = QStringLiteral("This message will be permanently deleted from your device. This action cannot be undone.");
    ask.actions = {QStringLiteral("Cancel"), ownAnnouncement ? QStringLiteral("Dismiss & delete") : QStringLiteral("Delete")};
    ask.destructiveAction = ask.actions.last();
    QPointer<DialogService> dialogs = self->host_.dialogs;
    auto asking = dialogs->ask(ask);
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || !answer || *answer == u"Cancel") co_return;
    const MessageActionServices services = self->services_.messageActions;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    // A dismissal that fails leaves the local delete standing; the user is told.
    bool dismissed = true;
    if (ownAnnouncement) {
        try {
            auto dismissing = services.dismissAnnouncement(m.id);
            dismissed = co_await std::move(dismissing);
        } catch (...) {
            Logger::warning(QStringLiteral("Failed to dismiss announcement: ") + core::currentExceptionText());
            dismissed = false;
        }
    }
    try {
        auto deleting = services.deleteLocally(m.id);
        co_await std::move(deleting);
        afterDeleted(self, m.id);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Failed to delete message: ") + error);
        if (snacks) snacks->show(QStringLiteral("Failed to delete message: ") + error, kSnackMs, SnackTone::Error);
        co_return;
    }
    if (!dismissed && snacks)
        snacks->show(QStringLiteral("Deleted from this device, but the announcement could not be dismissed for everyone"),
                     kSnackMs);
}

void ChatScreenMessageActions::consumeViewOnce(const QString& messageId) {
    if (!s_.screen_.alive() || locallyDeleted_.contains(messageId)) return;
    locallyDeleted_.insert(messageId);
    core::start(deleteConsumed(QPointer<ChatScreenState>(&s_), messageId), QStringLiteral("view-once consumed"));
    s_.window_.onWindowChanged();
    // A reply in progress to it now quotes it as view once.
    s_.sending_.updateComposerContext();
}

QCoro::Task<> ChatScreenMessageActions::deleteConsumed(QPointer<ChatScreenState> self, QString messageId) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    const MessageActionServices services = self->services_.messageActions;
    try {
        auto deleting = services.deleteLocally(messageId);
        co_await std::move(deleting);
    } catch (...) {
        // The row stays drawn as consumed; nothing else is told.
        Logger::warning(QStringLiteral("View-once delete failed for ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
        co_return;
    }
    if (!alive(self, guard) || !chat::ChatSession::stillCurrent(session)) co_return;
    afterDeleted(self, messageId);
}

QCoro::Task<> ChatScreenMessageActions::deleteForEveryone(QPointer<ChatScreenState> self, chat::Message m) {
    if (!self || !self->host_.dialogs) co_return;
    DialogRequest ask;
    ask.title = m.isAnnouncement ? QStringLiteral("Delete announcement?") : QStringLiteral("Delete for everyone?");
    ask.message = m.isAnnouncement
                      ? QStringLiteral("This is a group announcement. Deleting it will remove it from the announcement "
                                       "banner and permanently delete the message for all participants.")
                      : QStringLiteral("This message will be permanently deleted for all participants.");
    ask.actions = {QStringLiteral("Cancel"),
                   m.isAnnouncement ? QStringLiteral("Dismiss & delete") : QStringLiteral("Delete for everyone")};
    ask.destructiveAction = ask.actions.last();
    QPointer<DialogService> dialogs = self->host_.dialogs;
    auto asking = dialogs->ask(ask);
    const std::optional<QString> answer = co_await std::move(asking);
    if (!self || !answer || *answer == u"Cancel") co_return;
    const MessageActionServices services = self->services_.messageActions;
    QPointer<SnackBarHost> snacks(&self->host_.snackBars);
    try {
        if (m.isAnnouncement) {
            auto dismissing = services.dismissAnnouncement(m.id);
            co_await std::move(dismissing);
        }
        auto deleting = services.deleteForEveryone(m.id);
        co_await std::move(deleting);
        afterDeleted(self, m.id);
    } catch (...) {
        const QString error = core::currentExceptionText();
        Logger::error(QStringLiteral("Failed to delete message for everyone: ") + error);
        if (snacks) snacks->show(QStringLiteral("Failed to delete for everyone: ") + error, kSnackMs, SnackTone::Error);
    }
}

void ChatScreenMessageActions::highlight(const QString& messageId) {
    highlighted_ = messageId;
    QPointer<ChatScreenState> self(&s_);
    highlightEnd_ = core::clock().singleShot(kHighlightMs, [self]() {
        if (self) self->actions_.clearHighlight();
    });
    s_.window_.onWindowChanged();
}

void ChatScreenMessageActions::clearHighlight() {
    if (!highlighted_) return;
    highlighted_.reset();
    highlightEnd_.cancel();
    s_.window_.onWindowChanged();
}

SharedUserButtonState* ChatScreenMessageActions::sharedUser(const QString& messageId) {
    std::unique_ptr<SharedUserButtonState>& state = sharedUsers_[messageId];
    if (!state) state = std::make_unique<SharedUserButtonState>();
    return state.get();
}

void ChatScreenMessageActions::startChat(const QString& messageId, const VelmUserRef& user) {
    SharedUserButtonState* button = sharedUser(messageId);
    if (button->busy()) return;
    button->setBusy(true);
    core::start(startChatSteps(QPointer<ChatScreenState>(&s_), QPointer<SharedUserButtonState>(button), user),
                QStringLiteral("shared user start chat"));
}

QCoro::Task<> ChatScreenMessageActions::startChatSteps(QPointer<ChatScreenState> self,
                                                       QPointer<SharedUserButtonState> button, VelmUserRef user) {
    if (!self || !button) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    // The lookup runs once; later taps reuse what it found.
    if (!button->found()) {
        const MessageActionServices services = self->services_.messageActions;
        std::optional<std::pair<QString, QString>> found;
        QString error;
        try {
            auto finding = services.findUsername(user.username);
            found = co_await std::move(finding);
        } catch (...) {
            error = core::currentExceptionText();
        }
        if (!alive(self, guard) || !button) co_return;
        if (!error.isEmpty()) {
            Logger::warning(QStringLiteral("Velm user share: lookup failed for @") + user.username + QStringLiteral(": ") +
                            error);
            button->setBusy(false);
            self->host_.snackBars.show(QStringLiteral("Could not look up contact."), 4000);
            co_return;
        }
        if (!found) {
            button->setBusy(false);
            self->host_.snackBars.show(QStringLiteral("No user @") + user.username + QStringLiteral(" found."), kSnackMs);
            co_return;
        }
        button->setFound({found->first, !found->second.isEmpty() ? found->second : user.name,
                          services.isFriend(found->first)});
    }
    const SharedUserButtonState::Found found = *button->found();
    if (found.userId == self->services_.currentUserId().value_or(QString())) {
        button->setBusy(false);
        co_return;
    }
    Navigator& navigator = self->host_.navigator;
    int handle = 0;
    if (found.isFriend) {
        const QString name = !found.displayName.isEmpty() ? found.displayName : QStringLiteral("@") + user.username;
        handle = navigator.push(QStringLiteral("chat"),
                                ChatOpener::pageArgumentsFor(ChatToOpen{std::nullopt, name, found.userId, false}));
    } else {
        handle = navigator.push(QStringLiteral("NewChatScreen"), {{"initialUsername", user.username}});
    }
    // The spinner stays until the opened screen is closed.
    button->busyUntilClosed(navigator, handle);
}

}  // namespace velm::app
