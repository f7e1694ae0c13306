#include "velm_rodavuz/screens/chat/chat_screen_info_routes.h"

#include "core/async.h"
#include "velm_chat/database/tables/chats_table.h"
#include "velm_rodavuz/screens/chat/announcement_detail_screen.h"
#include "velm_rodavuz/screens/chat/announcements_banner.h"
#include "velm_rodavuz/screens/chat/bubbles/message_bubble_view_model.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/chat/chat_screen_state.h"
#include "velm_rodavuz/screens/chat/message_info_screen.h"
#include "velm_rodavuz/screens/chat/starred_messages_screen.h"
#include "velm_rodavuz/screens/contact_info/contact_info_screen.h"
#include "velm_rodavuz/screens/home/page_stack.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "core/clock.h"
#include "velm_rodavuz/services/dialog_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/snack_bar_host.h"

#include <QVariantMap>

namespace velm::app {

namespace {

const QUrl kDetailsStarredView(QStringLiteral("qrc:/velm/qml/chat/StarredMessagesScreen.qml"));
const QUrl kDetailsMessageInfoView(QStringLiteral("qrc:/velm/qml/chat/MessageInfoScreen.qml"));
const QUrl kDetailsContactInfoView(QStringLiteral("qrc:/velm/qml/contact_info/ContactInfoScreen.qml"));
const QUrl kDetailsAnnouncementsView(QStringLiteral("qrc:/velm/qml/chat/AnnouncementDetailScreen.qml"));

// The page's view-model lives exactly as long as its route.
QCoro::Task<> releaseDetailsPageWhenClosed(QPointer<Navigator> navigator, int handle, QPointer<QObject> model) {
    if (navigator) {
        auto waiting = waitUntilClosed(*navigator, handle);
        co_await std::move(waiting);
    }
    // The page is still drawn while it slides away.
    auto leaving = core::sleep(PageStack::kLeaveMs);
    co_await std::move(leaving);
    if (model) model->deleteLater();
}

// The chat's own reaction path runs on by itself.
QCoro::Task<bool> detailsReacted() { co_return true; }

// Closes the page with this handle while it is the top one, so a late close takes nothing else.
void closeDetailsRoute(Navigator& navigator, int handle) {
    const auto& routes = navigator.routes();
    if (!routes.empty() && routes.back().handle == handle) navigator.pop();
}

}  // namespace

int ChatScreenInfoRoutes::pushOwnedPage(Navigator& navigator, const QString& name, QObject* model, const QUrl& view) {
    const int handle = navigator.push(name, {{"source", view},
                                             {"model", QVariant::fromValue<QObject*>(model)},
                                             {"transition", QStringLiteral("fadeSlide")}});
    core::start(releaseDetailsPageWhenClosed(QPointer<Navigator>(&navigator), handle, QPointer<QObject>(model)),
                QStringLiteral("details page"));
    return handle;
}

std::optional<QString> ChatScreenInfoRoutes::starredConversationId() const {
    for (const std::optional<QString>& id : {s_.currentChatId_, s_.config_.groupId, s_.config_.chatId})
        if (id) return id->isEmpty() ? std::nullopt : id;
    return std::nullopt;
}

void ChatScreenInfoRoutes::openStarredMessagesList() {
    const std::optional<QString> conversationId = starredConversationId();
    if (!conversationId || !s_.screen_.alive()) return;
    QString title = s_.config_.contactName;
    if (s_.currentChatId_) {
        try {
            const std::optional<chat::Chat> row = s_.services_.chatRow(*s_.currentChatId_);
            if (row && row->name) title = *row->name;
        } catch (...) {
            // The screen's own name stands.
        }
    }
    QPointer<ChatScreenState> self(&s_);
    pushStarredPage(*conversationId, title, [self](int listHandle, const QString& messageId) {
        if (!self) return;
        closeDetailsRoute(self->host_.navigator, listHandle);
        self->jump_.scrollToMessage(messageId);
    });
}

void ChatScreenInfoRoutes::pushStarredPage(const QString& conversationId, const QString& title,
                                           std::function<void(int listHandle, const QString& messageId)> jump) {
    QPointer<ChatScreenState> self(&s_);
    auto handle = std::make_shared<int>(0);
    StarredMessagesScreen::Input in;
    in.conversationId = conversationId;
    in.title = title;
    in.isGroup = s_.isGroupChat();
    if (in.isGroup) in.senderLabels = s_.membership_.groupSenderNames;
    in.theme = std::make_shared<const BubbleTheme>(s_.window_.bubbleTheme());
    in.dialogs = s_.host_.dialogs;
    in.snacks = &s_.host_.snackBars;
    in.forward = [self](const chat::Message& row, std::optional<QString> imagePath) {
        if (self) self->selection_->forwardOne(row, std::move(imagePath));
    };
    in.jump = [handle, jump = std::move(jump)](const QString& messageId) { jump(*handle, messageId); };
    StarredMessagesServices services;
    services.currentUserId = s_.services_.currentUserId;
    services.setStarred = s_.services_.messageActions.setStarred;
    services.toggleReaction = [self](QString messageId, QString emoji) {
        if (self) self->actions_.react(messageId, emoji);
        return detailsReacted();
    };
    auto* page = new StarredMessagesScreen(std::move(in), std::move(services));
    page->start();
    *handle = pushOwnedPage(s_.host_.navigator, QStringLiteral("StarredMessagesScreen"), page, kDetailsStarredView);
}

void ChatScreenInfoRoutes::openMessageInfo(const chat::Message& message) {
    MessageInfoScreen::Input in;
    in.messageId = message.id;
    in.sentAt = (message.serverTimestamp ? *message.serverTimestamp : message.createdAt).toQDateTime();
    in.text = message.content;
    in.type = message.type;
    in.isGroup = s_.isGroupChat();
    in.theme = std::make_shared<const BubbleTheme>(s_.window_.bubbleTheme());
    in.snacks = &s_.host_.snackBars;
    auto* page = new MessageInfoScreen(std::move(in), s_.services_.messageInfo);
    page->start();
    // The refresh stops with the page, not only once its model is deleted.
    Navigator& navigator = s_.host_.navigator;
    const int handle = pushOwnedPage(navigator, QStringLiteral("MessageInfoScreen"), page, kDetailsMessageInfoView);
    QPointer<MessageInfoScreen> watched(page);
    auto stop = std::make_shared<QMetaObject::Connection>();
    *stop = QObject::connect(&navigator, &Navigator::changed, page, [watched, handle, stop, &navigator]() {
        const auto& routes = navigator.routes();
        if (std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; })) return;
        QObject::disconnect(*stop);
        if (watched) watched->close();
    });
}

void ChatScreenInfoRoutes::openAnnouncement(const QString& messageId) {
    if (!s_.currentChatId_) return;
    QPointer<ChatScreenState> self(&s_);
    auto handle = std::make_shared<int>(0);
    AnnouncementDetailScreen::Input in;
    in.conversationId = *s_.currentChatId_;
    in.tappedId = messageId;
    in.isAdmin = s_.sending_.isGroupAdmin();
    if (s_.services_.currentUserId) in.currentUserId = s_.services_.currentUserId();
    in.goToMessage = [self](const QString& id) {
        if (self) self->jump_.scrollToMessage(id);
    };
    if (in.isAdmin)
        in.dismiss = [self](const chat::Message& m) {
            if (!self) return;
            core::start(dismissAnnouncementAndTell(self->services_.messageActions.dismissAnnouncement, m.id,
                                                   QPointer<SnackBarHost>(&self->host_.snackBars)),
                        QStringLiteral("announcement dismiss"));
        };
    in.close = [self, handle]() {
        if (self) closeDetailsRoute(self->host_.navigator, *handle);
    };
    in.dialogs = [self]() -> DialogService* { return self ? self->host_.dialogs : nullptr; };
    auto* page = new AnnouncementDetailScreen(std::move(in));
    page->start();
    *handle = pushOwnedPage(s_.host_.navigator, QStringLiteral("AnnouncementDetailScreen"), page, kDetailsAnnouncementsView);
}

void ChatScreenInfoRoutes::openDetails() {
    if (s_.isGroupChat()) {
        s_.membership_.openInfo();
        return;
    }
    const QString contactId = s_.config_.contactId.value_or(QString());
    if (s_.config_.isNoteToSelf || contactId.isEmpty()) return;
    QPointer<ChatScreenState> self(&s_);
    auto handle = std::make_shared<int>(0);
    auto answer = std::make_shared<std::optional<QString>>();
    ContactInfoScreen::Host host;
    // The shell's own navigator, snack bars and dialogs, which outlive this screen: the page
    // may still use them after the chat screen closed.
    Navigator* navigator = &s_.host_.navigator;
    SnackBarHost* snackBars = &s_.host_.snackBars;
    host.navigator = [navigator]() -> Navigator& { return *navigator; };
    host.snackBars = [snackBars]() -> SnackBarHost& { return *snackBars; };
    if (s_.host_.dialogs) {
        DialogService* dialogs = s_.host_.dialogs;
        host.dialogs = [dialogs]() -> DialogService& { return *dialogs; };
    }
    host.finish = [self, handle, answer](const std::optional<QString>& messageId) {
        *answer = messageId;
        if (self) closeDetailsRoute(self->host_.navigator, *handle);
    };
    // The chat's conversation, also one made since the screen opened.
    const QString conversationId =
        s_.config_.groupId.value_or(s_.config_.chatId.value_or(s_.currentChatId_.value_or(QString())));
    const QString name = s_.title();
    host.openStarred = [self, conversationId, name](std::function<void(const QString&)> jump) {
        if (!self) return;
        self->infoRoutes_->pushStarredPage(conversationId, name, [self, jump](int listHandle, const QString& messageId) {
            if (self) closeDetailsRoute(self->host_.navigator, listHandle);
            jump(messageId);
        });
    };
    // The conversation's forward sheet is drawn over every page: the details page stays.
    host.forward = [self](const chat::Message& m, const std::optional<QString>& imagePath) {
        if (self) self->selection_->forwardOne(m, imagePath);
    };
    ContactInfoServices services;
    services.messaging = messagingThrough(s_.host_.scope);
    auto* page = new ContactInfoScreen(std::move(host), contactId, name, conversationId, std::move(services));
    page->start();
    *handle = pushOwnedPage(s_.host_.navigator, QStringLiteral("ContactInfoScreen"), page, kDetailsContactInfoView);
    core::start(jumpAfterDetails(self, answer, *handle), QStringLiteral("contact info answer"));
}

QCoro::Task<> ChatScreenInfoRoutes::jumpAfterDetails(QPointer<ChatScreenState> self,
                                                     std::shared_ptr<std::optional<QString>> answer, int handle) {
    if (!self) co_return;
    auto waiting = waitUntilClosed(self->host_.navigator, handle);
    co_await std::move(waiting);
    if (!self || !*answer || (*answer)->isEmpty()) co_return;
    self->jump_.scrollToMessage(**answer);
}

}  // namespace velm::app
