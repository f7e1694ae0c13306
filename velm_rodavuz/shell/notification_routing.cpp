/*
 * Turns taps on notifications into navigation, whether the program was already running or was
 * started by the tap. Running taps arrive through two handlers placed in the notification service;
 * a launch tap is read from the platform's launch details, parsed, delayed and, if home is not
 * showing yet, kept until homeAvailable. Both roads end in the same two tap methods, which raise
 * the window, wait for it to settle and then open a conversation or the friends page. Since the
 * object, the account or the navigator can change during each wait, they are checked again
 * afterwards. initNotificationHandling is the entry point at start.
 */
#include "velm_rodavuz/shell/notification_routing.h"

#include "core/async.h"
#include "core/clock.h"
#include "platform/local_notifications.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/direct_backend.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_chat/services/friendship/notification_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

NotificationRouting::NotificationRouting(NotificationRoutingHost host) : host_(std::move(host)) {}

// The handler slots belong to the notification service and would outlive this object, so they are
// emptied here. The alive check inside the handlers covers a copy that is called later all the
// same.
NotificationRouting::~NotificationRouting() {
    *alive_ = false;
    chat::NotificationService::messageTapHandler() = {};
    chat::NotificationService::socialTapHandler() = {};
}

// Assigning replaces whatever handler was set, so a second call leaves one handler per kind and a
// tap is not handled twice.
void NotificationRouting::install() {
    Logger::info(QStringLiteral("🔔 UNIFIED: Initializing notification handling..."));
    std::weak_ptr<bool> alive = alive_;
    chat::NotificationService::messageTapHandler() = [this, alive](QString conversation, QString sender, QString name,
                                                                   std::optional<QString> scroll) {
        if (alive.expired()) return;
        // The handler returns at once and the tap runs on as its own task; its arguments are taken
        // by value because they must last through the waits.
        core::start(handleNotificationTap(conversation, sender, name, scroll), QStringLiteral("notification tap"));
    };
    chat::NotificationService::socialTapHandler() = [this, alive](QString kind, QString actor,
                                                                  std::optional<QString> conversation) {
        if (alive.expired()) return;
        core::start(handleSocialNotificationTap(kind, actor, conversation), QStringLiteral("social notification tap"));
    };
    Logger::info(QStringLiteral("✅ UNIFIED: Notification tap handler registered"));
}

QCoro::Task<> NotificationRouting::initNotificationHandling() {
    // The handlers go in before anything is awaited, so they are in place for taps that arrive
    // meanwhile and for the stored ones drained below.
    install();
    const std::weak_ptr<bool> alive = alive_;
    // The error text is carried out of the catch block because C++ does not allow co_await inside
    // a handler, and the fallback below has to await.
    QString failure;
    try {
        auto asking = platform::LocalNotifications::instance().launchDetails();
        const std::optional<platform::NotificationLaunchDetails> details = co_await std::move(asking);
        if (alive.expired()) co_return;
        Logger::info(QStringLiteral("🔍 LAUNCH DETAILS: didNotificationLaunchApp=") +
                     (details ? (details->didNotificationLaunchApp ? QStringLiteral("true") : QStringLiteral("false"))
                              : QStringLiteral("null")));
        // Either the launch tap is routed or the stored taps are drained, not both, unless an
        // error leads to the fallback.
        if (details && details->didNotificationLaunchApp) {
            auto routing = routeLaunch(*details);
            co_await std::move(routing);
        } else {
            auto draining = chat::NotificationService::instance().checkPendingNavigation();
            co_await std::move(draining);
            if (alive.expired()) co_return;
            chat::NotificationService::instance().checkPendingSocialNavigation();
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (alive.expired()) co_return;
    if (!failure.isEmpty()) {
        Logger::error(QStringLiteral("❌ NOTIFICATION: Failed to check launch details: ") + failure);
        // When the launch details or the routing failed, stored message taps still get their
        // chance. A second failure is only logged, so start-up goes on either way.
        QString pendingFailure;
        try {
            auto draining = chat::NotificationService::instance().checkPendingNavigation();
            co_await std::move(draining);
        } catch (...) {
            pendingFailure = core::currentExceptionText();
        }
        if (alive.expired()) co_return;
        if (!pendingFailure.isEmpty()) {
            Logger::error(QStringLiteral("❌ NOTIFICATION: Failed to check pending navigation: ") + pendingFailure);
        }
    }
    Logger::info(QStringLiteral("✅ UNIFIED: Notification handling initialized"));
}

QCoro::Task<> NotificationRouting::routeLaunch(platform::NotificationLaunchDetails details) {
    const QString payload = details.payload.value_or(QString());
    Logger::info(QStringLiteral("🎯 APP LAUNCHED BY NOTIFICATION! Payload: ") + details.payload.value_or(QStringLiteral("null")) +
                 QStringLiteral(", notifId: ") + (details.id ? QString::number(*details.id) : QStringLiteral("null")));
    // A launch without a payload names no target; the program simply opens where it would have.
    if (!details.payload) co_return;
    const std::weak_ptr<bool> alive = alive_;
    if (payload.startsWith(QLatin1String("social:"))) {
        Logger::info(QStringLiteral("🚀 NAVIGATING TO FRIENDS SCREEN (cold-start tap)"));
        // Gives the freshly started program half a second to build its first page before anything
        // is pushed onto it.
        co_await core::sleep(kLaunchTapDelayMs);
        if (alive.expired()) co_return;
        chat::NotificationService::instance().checkPendingSocialNavigation();
        bool shortInvite = false;
        // When the parser reports a short invite, its result is replaced by one built here. In
        // social:group_invite:u42 the parts split at the colons count from 0, so part 2 is the
        // actor u42, and the conversation stays empty.
        std::optional<chat::notification_payload::SocialTap> tap =
            chat::notification_payload::parseSocialPayload(payload, &shortInvite);
        // A group invitation without its conversation still names its actor.
        if (shortInvite) tap = chat::notification_payload::SocialTap{QStringLiteral("group_invite"), payload.section(u':', 2, 2), {}};
        if (!tap) co_return;
        // The tap is captured by value because this coroutine ends before a kept tap runs. The raw
        // this is fine, as the closure either runs at once or is stored in this object and dies
        // with it.
        whenHomeShows([this, tap = *tap]() {
            core::start(handleSocialNotificationTap(tap.kind, tap.actorId, tap.conversationId),
                        QStringLiteral("social notification tap"));
        });
        co_return;
    }
    const std::optional<chat::notification_payload::MessageTap> tap = chat::notification_payload::parseMessagePayload(payload);
    if (!tap) co_return;
    const QString conversation = tap->conversationId;
    const QString sender = tap->senderId;
    // A payload without a name gives "Chat", which ends up as the page's title unless a group's
    // stored name replaces it.
    const QString name = tap->senderName.value_or(QStringLiteral("Chat"));
    // The scroll target of a reaction's notification, not a fourth payload part.
    const std::optional<QString> scroll = chat::reaction_scroll_target::consume(details.id);
    Logger::info(QStringLiteral("🚀 NAVIGATING TO CHAT: ") + conversation + QStringLiteral(" from ") + name +
                 (scroll ? QStringLiteral(" scrollTo=") + *scroll : QString()));
    co_await core::sleep(kLaunchTapDelayMs);
    if (alive.expired()) co_return;
    whenHomeShows([this, conversation, sender, name, scroll]() {
        core::start(handleNotificationTap(conversation, sender, name, scroll), QStringLiteral("notification tap"));
    });
}

// With no homeShown callback, home counts as showing and the tap runs directly. Otherwise one tap
// is kept at most: a later one overwrites it.
void NotificationRouting::whenHomeShows(std::function<void()> tap) {
    if (!host_.homeShown || host_.homeShown()) {
        tap();
        return;
    }
    // Before sign-in ends there is no account to open it in: it waits for the home screen.
    keptLaunchTap_ = std::move(tap);
}

void NotificationRouting::homeAvailable() {
    if (!keptLaunchTap_) return;
    // The slot is emptied before the tap runs, so a repeated or nested call of homeAvailable finds
    // nothing and the launch tap goes only once.
    std::exchange(keptLaunchTap_, {})();
}

// Opens the tapped conversation in stages: wait, refresh in place if it is already open, otherwise
// make sure its local row exists, read its type and name from that row, then hand it to the split
// view or push a chat page. Errors in the refresh, the row creation and the row read are logged
// without ending in an exception to the caller.
QCoro::Task<> NotificationRouting::handleNotificationTap(QString conversationId, QString senderId, QString senderName,
                                                         std::optional<QString> scrollToMessageId) {
    Logger::info(QStringLiteral("📱 Handling notification tap: conversation=") + conversationId + QStringLiteral(", sender=") +
                 senderId + QStringLiteral(", name=") + senderName +
                 (scrollToMessageId ? QStringLiteral(", scrollTo=") + *scrollToMessageId : QString()));
    // Checked before the window is raised, so a tap that cannot lead anywhere has no visible
    // effect.
    if (!host_.navigator || !host_.navigator()) co_return;
    if (host_.raiseWindow) host_.raiseWindow();
    const std::weak_ptr<bool> alive = alive_;
    // The tap opens the chat of the account signed in when it came, or nothing.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();
    co_await core::sleep(kSettleMs);
    if (alive.expired()) co_return;
    // Read after the wait, since the open chat may have changed in the meantime. With no chat open
    // the optional is empty, equals no id, and the tap goes on to navigate.
    const std::optional<QString> active = chat::ActiveChatManager::instance().currentChatId();
    Logger::info(QStringLiteral("🔍 NOTIFICATION TAP: After delay - ActiveChatManager: ") + active.value_or(QString()));
    if (active == conversationId) {
        Logger::info(QStringLiteral("📱 Already in target chat (") + conversationId +
                     QStringLiteral(") - syncing and refreshing without navigation"));
        // The conversation is already on screen, so its notifications are taken away here; no page
        // is pushed, which keeps the reader's place in the stack.
        chat::NotificationService::instance().clearNotificationsForConversation(conversationId);
        if (host_.refreshOpenChat) {
            try {
                auto refreshing = host_.refreshOpenChat(conversationId);
                co_await std::move(refreshing);
            } catch (...) {
                Logger::warning(QStringLiteral("NOTIF_TAP: refresh after tap failed for ") + conversationId +
                                QStringLiteral(": ") + core::currentExceptionText());
            }
        }
        co_return;
    }
    Logger::info(QStringLiteral("📱 Navigating to chat with stack management"));
    // If the account changed during the settle time, the tap stops before it writes a chat row for
    // the wrong user.
    if (!chat::ChatSession::stillCurrent(session)) co_return;
    // Without a signed-in id the row cannot be created, but the tap still goes on with what is
    // stored locally.
    if (const std::optional<QString> me = chat::direct_backend::signedInUserId()) {
        try {
            // The row has to exist before it is read below and before the page opens: a first
            // message from a new contact may have no local chat yet. If this fails, the chat is
            // opened anyway under the notification's own name.
            auto resolving = chat::DatabaseService::of(session).getOrCreateChatForConversation(conversationId, *me, senderId);
            co_await std::move(resolving);
            // The session is held by this frame and can be used even if this object is gone; the
            // next line reads host_ and therefore needs the alive check as well.
            if (session && chat::ChatSession::stillCurrent(session)) session->db().notifyTablesChanged();
            if (!alive.expired() && host_.invalidateChatList) host_.invalidateChatList();
        } catch (...) {
            Logger::warning(QStringLiteral("Notification tap: ensure local chat failed for ") + conversationId +
                            QStringLiteral(": ") + core::currentExceptionText());
        }
    }
    // Another account, or the program closing, since the tap: it is not this one's to open.
    if (alive.expired() || !chat::ChatSession::stillCurrent(session)) co_return;
    // These defaults describe a direct chat titled with the sender's name. They stand when the row
    // is missing, is no group, or cannot be read.
    bool isGroup = false;
    QString displayName = senderName;
    try {
        const std::optional<chat::Chat> row = chat::DatabaseService::of(session).getChatById(conversationId);
        if (row && row->type == QLatin1String("group")) {
            isGroup = true;
            // A group named only with spaces trims to empty and keeps the sender's name, so the
            // title is not blank.
            const QString name = row->name.value_or(QString()).trimmed();
            if (!name.isEmpty()) displayName = name;
        }
    } catch (...) {
        Logger::warning(QStringLiteral("Notification tap: could not load chat row for ") + conversationId +
                        QStringLiteral(": ") + core::currentExceptionText());
    }
    if (host_.desktopLayout && host_.desktopLayout() && host_.selectInSplitView) {
        QVariantMap selection{{"chatId", conversationId}, {"contactName", displayName}, {"isGroup", isGroup}};
        // A group has no single contact, so contactId is given for direct chats only; the receiver
        // can tell the two apart by isGroup.
        if (!isGroup) selection.insert(QStringLiteral("contactId"), senderId);
        // The split view sits under every page: the pages above it close.
        if (Navigator* nav = host_.navigator()) nav->popUntil([](const auto&) { return false; });
        host_.selectInSplitView(selection);
        co_return;
    }
    // Fetched again rather than kept from the first check, because the root view may have gone
    // during the waits.
    Navigator* nav = host_.navigator();
    if (!nav) co_return;
    QVariantMap args{{"displayName", displayName},   {"chatId", conversationId},
                     {"isGroup", isGroup},           {"initiallyBlocked", false},
                     {"isNoteToSelf", false}};
    // A group is addressed by its conversation id, a direct chat by the other person's id; exactly
    // one of the two keys is set.
    if (isGroup) args.insert(QStringLiteral("groupId"), conversationId);
    else args.insert(QStringLiteral("peerUserId"), senderId);
    if (scrollToMessageId) args.insert(QStringLiteral("scrollToMessageId"), *scrollToMessageId);
    // The predicate matches no page, so popping does not stop at one. Clearing first keeps the
    // stack short: tapping three notifications in a row leaves one chat page, not three on top of
    // each other.
    nav->popUntil([](const auto&) { return false; });
    nav->push(QStringLiteral("chat"), args);
}

// The kind and the conversation are only logged: every social tap, a group invitation included,
// leads to the friends page with the actor highlighted.
QCoro::Task<> NotificationRouting::handleSocialNotificationTap(QString kind, QString actorId,
                                                               std::optional<QString> conversationId) {
    Logger::info(QStringLiteral("📱 Social notification tap: kind=") + kind + QStringLiteral(" actorId=") + actorId +
                 QStringLiteral(" convId=") + conversationId.value_or(QString()));
    if (!host_.navigator || !host_.navigator()) co_return;
    if (host_.raiseWindow) host_.raiseWindow();
    const std::weak_ptr<bool> alive = alive_;
    co_await core::sleep(kSettleMs);
    if (alive.expired()) co_return;
    // The navigator is asked for again after the wait; if it has gone, the tap ends without
    // effect. Unlike a message tap, this one pushes on top of the open pages, so going back
    // returns to them.
    if (Navigator* nav = host_.navigator()) {
        nav->push(QStringLiteral("friends"), QVariantMap{{"highlightUserId", actorId}});
    }
}

}  // namespace velm::app
