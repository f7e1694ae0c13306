/*
 * Shows local notifications for messages and social events, and carries taps on them to the
 * handlers that open the right place. Bookkeeping lives in preferences: shown message ids, posted
 * social keys, and the ids and lines of each conversation, which clearing later uses to cancel and
 * reset. initNotifications connects taps, chat opening and push token changes, so it has to run
 * before those take effect. A tap that finds no handler is stored as pending, and the two check
 * methods deliver it later. Reactions keep their scroll targets apart, keyed by notification id.
 */
#include "velm_chat/services/friendship/notification_service.h"
#include "core/json_number.h"

#include "platform/push_messaging.h"
#include "velm_chat/services/friendship/push_token_registration.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "platform/local_notifications.h"
#include "platform/preferences.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/friendship/notification_payload.h"
#include "velm_chat/utils/logger.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>

namespace velm::chat {

namespace {

namespace payload = notification_payload;

// These lists live in preferences and not in the service object, so drop() does not forget what
// was already shown.
const QString kShownIds = QStringLiteral("notif_shown_message_ids");
const QString kProcessedSocial = QStringLiteral("processed_social_notifications");
const QString kScrollTargets = QStringLiteral("reaction_scroll_targets_v2");
constexpr int kShownIdsKept = 200;
constexpr int kSocialKept = 100;
constexpr int kScrollTargetsKept = 50;
// 1,800,000 ms, which is thirty minutes.
constexpr qint64 kScrollTargetLifeMs = 30 * 60 * 1000;
constexpr int kInboxLines = 5;

// The three keys of one conversation belong together: showGroupedNotification fills them and
// clearNotificationsForConversation removes them all.
QString linesKey(const QString& id) { return QStringLiteral("notification_messages_") + id; }
QString idsKey(const QString& id) { return QStringLiteral("notification_ids_") + id; }
QString summaryKey(const QString& id) { return QStringLiteral("notification_summary_") + id; }

platform::Preferences& prefs() { return platform::Preferences::instance(); }

// A key that was not written yet reads as an empty list, so callers need no first-use case.
QStringList readList(const QString& key) {
    const std::optional<QString> text = prefs().getString(key);
    return text ? preference_json::textList(QJsonValue(*text)) : QStringList();
}

void writeList(const QString& key, const QStringList& list) {
    prefs().setString(key, preference_json::listValue(list).toString());
}

// Keeps the newest entries.
void trimOldest(QStringList& list, int kept) {
    while (list.size() > kept) list.removeFirst();
}

// Accepts "42" and "-7", but not "4a" or empty text.
bool isDecimal(const QString& text) {
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]+$"));
    return digits.match(text).hasMatch();
}


struct Holder {
    std::unique_ptr<NotificationService> service;
};

// One holder per thread: a call from another thread would reach a different service, with its own
// initialized_ flag.
Holder& holder() {
    thread_local Holder h;
    return h;
}

// Text that does not parse as a JSON object also yields an empty object, so a damaged value reads
// as having no targets.
QJsonObject readScrollTargets() {
    const std::optional<QString> text = prefs().getString(kScrollTargets);
    if (!text || text->trimmed().isEmpty()) return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

void writeScrollTargets(const QJsonObject& targets) {
    prefs().setString(kScrollTargets, QString::fromUtf8(QJsonDocument(targets).toJson(QJsonDocument::Compact)));
}

}  // namespace

NotificationService& NotificationService::instance() {
    auto& h = holder();
    if (!h.service) h.service.reset(new NotificationService());
    return *h.service;
}

// The next instance() call creates a new service, which needs initNotifications again.
void NotificationService::drop() { holder().service.reset(); }

// Kept outside the service, so a registered handler outlives drop(). It is empty until someone
// assigns it, and the tap code tests for that.
NotificationService::MessageTapHandler& NotificationService::messageTapHandler() {
    thread_local MessageTapHandler handler;
    return handler;
}

NotificationService::SocialTapHandler& NotificationService::socialTapHandler() {
    thread_local SocialTapHandler handler;
    return handler;
}

NotificationService::~NotificationService() {
    // The listener captures this, so it must be gone before the object is. 0 stands for no
    // listener registered. The tap connection needs no such step: it ends when tapReceiver_ is
    // destroyed.
    if (activeListener_ != 0) ActiveChatManager::instance().removeListener(activeListener_);
}

void NotificationService::initNotifications() {
    // A repeated call must not connect the tap signal or add the listener a second time, or one
    // tap would be handled twice. Only the token is registered again, for the user now signed in.
    if (initialized_) {
        Logger::info(QStringLiteral("Notification service already initialized, re-registering token for new user"));
        core::start(push_token_registration::fetchAndSaveToken(), QStringLiteral("push token"));
        return;
    }
    Logger::info(QStringLiteral("Initializing notification service..."));
    // Serves as the context object of the connection below, which ties that connection's life to
    // this service.
    tapReceiver_ = std::make_unique<QObject>();
    QObject::connect(&platform::LocalNotifications::instance(), &platform::LocalNotifications::activated,
                     tapReceiver_.get(), [this](const QString& tapped, int id) { handleNotificationTap(tapped, id); });
    // A conversation the user opens has nothing left to tell.
    activeListener_ = ActiveChatManager::instance().addListener([this]() {
        if (const std::optional<QString> open = ActiveChatManager::instance().currentChatId()) {
            clearNotificationsForConversation(*open);
        }
    });
    // A new token of the push service is registered as it comes.
    platform::PushMessaging::instance().setTokenRefreshHandler([](QString token) {
        core::start(push_token_registration::saveTokenToSupabase(std::move(token)), QStringLiteral("push token refresh"));
    });
    core::start(push_token_registration::fetchAndSaveToken(), QStringLiteral("push token"));
    initialized_ = true;
    Logger::info(QStringLiteral("Notification service initialized successfully"));
}

// Posts two notifications: one for this message, and a summary for the conversation rebuilt from
// its stored lines. Returns the id of the single one, or none for a duplicate or a failure.
// Exceptions are logged and do not reach the caller.
std::optional<int> NotificationService::showGroupedNotification(QString conversationId, QString body,
                                                                QString messageId, QString senderId,
                                                                QString senderName, MessageNotificationKind kind) {
    Logger::info(QStringLiteral("NOTIFICATION: Attempting to create notification for conversation: ") + conversationId);
    try {
        // Only ids that are neither empty nor plain integers are checked for duplicates; a message
        // with id "42" is shown each time it arrives.
        if (!messageId.isEmpty() && !isDecimal(messageId)) {
            QStringList shown = readList(kShownIds);
            if (shown.contains(messageId)) {
                Logger::info(QStringLiteral("NOTIFICATION DEDUP: notification for ") + messageId +
                             QStringLiteral(" already shown — skipping (race between BG and FG handlers)"));
                return std::nullopt;
            }
            shown << messageId;
            trimOldest(shown, kShownIdsKept);
            // Recorded before anything is posted, so a second handler for the same message stops
            // at the check above even while this one is still at work.
            writeList(kShownIds, shown);
        }
        // The stored line names the sender even in a direct chat. It is built before body gets its
        // prefixes, so the summary's lines stay free of them.
        const QString line = kind.isSystemMessage ? body : senderName + QStringLiteral(": ") + body;
        QStringList lines = readList(linesKey(conversationId));
        lines << line;
        writeList(linesKey(conversationId), lines);

        QString title = senderName;
        // A failed lookup costs only the group title: the sender's name stays as title and the
        // notification is still posted.
        try {
            const std::optional<Chat> chat = DatabaseService::instance().getChatById(conversationId);
            if (chat && chat->type == QLatin1String("group")) {
                const QString name = chat->name.value_or(QString()).trimmed();
                title = name.isEmpty() ? QStringLiteral("Group chat") : name;
                // The title now names the group, so the sender moves into the body.
                if (!kind.isSystemMessage) body = senderName + QStringLiteral(": ") + body;
            }
        } catch (...) {
            Logger::warning(QStringLiteral("NOTIFICATION: Could not resolve chat for group title: ") +
                            core::currentExceptionText());
        }
        // Added after the sender, so a group announcement reads "📣 Announcement · Ann: hello".
        // When both flags are set, the announcement wins; system messages get neither mark.
        if (!kind.isSystemMessage) {
            if (kind.isAnnouncement) body = QStringLiteral("📣 Announcement · ") + body;
            else if (kind.isMention) body = QStringLiteral("↪ Mentioned you · ") + body;
        }

        const int id = payload::timeHash(core::clock().nowMs());
        QStringList ids = readList(idsKey(conversationId));
        ids << QString::number(id);
        // Stored before show(), so clearing can find the notification even if a later step here
        // fails.
        writeList(idsKey(conversationId), ids);
        Logger::info(QStringLiteral("NOTIFICATION CREATE: Individual ID = ") + QString::number(id) +
                     QStringLiteral(" tracked for conversation: ") + conversationId);

        const QString tapPayload = payload::messagePayload(conversationId, senderId, senderName);
        const QString group = QStringLiteral("conversation_") + conversationId;
        platform::LocalNotifications& facility = platform::LocalNotifications::instance();
        facility.show(platform::LocalNotification{id, title, body, tapPayload, group, false, {}, {}});

        // Derived from the conversation alone, so each new message posts its summary under the
        // same id, and clearing can compute that id again.
        const int summaryId = payload::textHash(conversationId);
        prefs().setString(summaryKey(conversationId), QString::number(summaryId));
        Logger::info(QStringLiteral("NOTIFICATION CREATE: Summary ID = ") + QString::number(summaryId) +
                     QStringLiteral(" for conversation: ") + conversationId);
        // Counts the lines stored since the conversation was last cleared, this one included.
        const int n = int(lines.size());
        platform::LocalNotification summary;
        summary.id = summaryId;
        summary.title = n > 1 ? title + QStringLiteral(" (") + QString::number(n) + QStringLiteral(" messages)") : title;
        summary.body = n > 1 ? QStringLiteral("Latest: ") + body : body;
        // Newest first, at most five. With seven lines the loop takes lines[6] down to lines[2],
        // the title ends in "(7 messages)" and summaryText says "7 messages". With five lines all
        // are listed and summaryText stays unset.
        for (int i = n - 1; i >= 0 && summary.inboxLines.size() < kInboxLines; --i) summary.inboxLines << lines[i];
        if (n > kInboxLines) summary.summaryText = QString::number(n) + QStringLiteral(" messages");
        summary.payload = tapPayload;
        summary.group = group;
        summary.isGroupSummary = true;
        facility.show(summary);
        Logger::info(QStringLiteral("Grouped notifications created for conversation: ") + conversationId +
                     QStringLiteral(" (") + QString::number(n) + QStringLiteral(" messages)"));
        return id;
    } catch (...) {
        Logger::error(QStringLiteral("Failed to create local notification: ") + core::currentExceptionText());
    }
    return std::nullopt;
}

// Cancels the stored notifications, then forgets the conversation's ids, summary and lines, so the
// next message starts counting from one. The list of shown message ids is left alone, so a message
// cleared here is still recognised as a duplicate. Returns false only when an exception gets past
// the inner handlers.
bool NotificationService::clearNotificationsForConversation(QString conversationId) {
    try {
        Logger::info(QStringLiteral("Clearing notifications for conversation: ") + conversationId);
        const QStringList ids = readList(idsKey(conversationId));
        Logger::info(QStringLiteral("NOTIFICATION CLEAR: Found ") + QString::number(ids.size()) +
                     QStringLiteral(" stored notification IDs to clear"));
        platform::LocalNotifications& facility = platform::LocalNotifications::instance();
        const QString group = QStringLiteral("conversation_") + conversationId;
        if (!ids.isEmpty()) {
            for (const QString& text : ids) {
                bool ok = false;
                const int id = text.toInt(&ok);
                // Each id has its own try, so one that cannot be read or cancelled is logged and
                // the rest are still handled. The throw sends an unreadable id down the same path
                // as a failed cancel.
                try {
                    if (!ok) throw std::invalid_argument("not a notification id");
                    facility.cancel(id, group);
                } catch (...) {
                    Logger::error(QStringLiteral("BULLETPROOF: Error cancelling stored ID ") + text + QStringLiteral(": ") +
                                  core::currentExceptionText());
                }
            }
            try {
                // The summary is not in the stored id list; its id is computed the same way as
                // when it was posted.
                facility.cancel(payload::textHash(conversationId), group);
            } catch (...) {
            }
        }
        Logger::info(QStringLiteral("Non-Android/iOS platform: Using individual notification clearing"));
        prefs().remove(idsKey(conversationId));
        prefs().remove(summaryKey(conversationId));
        prefs().remove(linesKey(conversationId));
        Logger::info(QStringLiteral("NOTIFICATION CLEAR: All notifications cleared for conversation: ") + conversationId);
        return true;
    } catch (...) {
        Logger::error(QStringLiteral("Error clearing notifications for conversation: ") + core::currentExceptionText());
    }
    return false;
}

// Builds three things per event: the text, a key that identifies the event for duplicate checks,
// and the payload that parseSocialPayload reads after a tap. The creation time is part of the key,
// so a second request from the same person at another time counts as a new event. A kind outside
// the three below posts nothing.
void NotificationService::postSocialEvent(const QJsonObject& data) {
    const QString kind = data.value(QLatin1String("messageEvent")).toString();
    const QString actorName = data.value(QLatin1String("actorName")).toString();
    const QString title = actorName.isEmpty() ? QStringLiteral("Someone") : actorName;
    const QString actorId = data.value(QLatin1String("actorId")).toString();
    const QString groupName = data.value(QLatin1String("groupName")).toString().trimmed();
    const QString conversationId = data.value(QLatin1String("conversationId")).toString();
    QString created = data.value(QLatin1String("createdAt")).toString();
    if (created.trimmed().isEmpty()) created = core::DateTime::now().toIso8601String();
    if (kind == QLatin1String("friend_request")) {
        showSocialNotification(QStringLiteral("sent you a friend request"), QStringLiteral("friend_request|") + actorId +
                               QLatin1Char('|') + created, QStringLiteral("social:friend_request:") + actorId, title);
    } else if (kind == QLatin1String("friend_accepted")) {
        showSocialNotification(QStringLiteral("accepted your friend request"), QStringLiteral("friend_accepted|") +
                               actorId + QLatin1Char('|') + created, QStringLiteral("social:friend_accepted:") + actorId,
                               title);
    } else if (kind == QLatin1String("group_invite")) {
        const QString body = groupName.isEmpty() ? QStringLiteral("invited you to a group")
                                                 : QStringLiteral("invited you to \"") + groupName + QLatin1Char('"');
        // The payload puts the conversation before the actor, the order parseSocialPayload expects
        // for this kind.
        showSocialNotification(body, QStringLiteral("group_invite|") + conversationId + QLatin1Char('|') + actorId +
                               QLatin1Char('|') + created, QStringLiteral("social:group_invite:") + conversationId +
                               QLatin1Char(':') + actorId, title);
    }
}

// Returns true only when the notification was posted; a known key or an exception gives false.
bool NotificationService::showSocialNotification(QString body, QString key, QString tapPayload, QString title) {
    try {
        QStringList processed = readList(kProcessedSocial);
        if (processed.contains(key)) {
            Logger::info(QStringLiteral("SOCIAL NOTIF: skip duplicate ") + key);
            return false;
        }
        const int id = payload::textHash(key);
        platform::LocalNotifications::instance().show(platform::LocalNotification{id, title, body, tapPayload, {}, false, {}, {}});
        // Recorded after show(), unlike message ids: if posting throws, the key stays unknown and
        // the event can be posted on another try.
        processed << key;
        trimOldest(processed, kSocialKept);
        writeList(kProcessedSocial, processed);
        Logger::info(QStringLiteral("SOCIAL NOTIF: posted ") + key + QStringLiteral(" id=") + QString::number(id));
        return true;
    } catch (...) {
        Logger::error(QStringLiteral("SOCIAL NOTIF: failed to post ") + key + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
    return false;
}

// Separates the two payload forms by the "social:" prefix, then calls the message handler or
// stores the target for checkPendingNavigation. The surrounding try also covers the handlers, so
// an exception from one is logged and goes no further.
void NotificationService::handleNotificationTap(QString tapped, std::optional<int> notificationId) {
    try {
        Logger::info(QStringLiteral("UNIFIED HANDLER: Notification tapped with payload: ") + tapped);
        if (tapped.startsWith(QLatin1String("social:"))) {
            routeSocialTap(tapped);
            return;
        }
        const std::optional<payload::MessageTap> tap = payload::parseMessagePayload(tapped);
        if (!tap) {
            Logger::info(QStringLiteral("UNIFIED: Invalid payload format: ") + tapped +
                         QStringLiteral(" (expected conversationId|senderId|senderName)"));
            return;
        }
        const QString name = tap->senderName.value_or(QStringLiteral("Unknown User"));
        std::optional<QString> scroll = tap->scrollToMessageId;
        // A target inside the payload comes first. The stored one is consumed only without it,
        // because reading it also removes it.
        if (!scroll) scroll = reaction_scroll_target::consume(notificationId);
        Logger::info(QStringLiteral("UNIFIED: Navigating to conversation: ") + tap->conversationId +
                     QStringLiteral(" from sender: ") + tap->senderId + QStringLiteral(" (") + name + QStringLiteral(")") +
                     (scroll ? QStringLiteral(" scrollTo=") + *scroll : QString()));
        // The handler is copied out, so one that replaces the registered handler while running
        // does not destroy itself. The same is done wherever a handler is called.
        if (const MessageTapHandler handler = messageTapHandler()) {
            Logger::info(QStringLiteral("UNIFIED: Calling navigation callback immediately"));
            handler(tap->conversationId, tap->senderId, name, scroll);
            return;
        }
        Logger::info(QStringLiteral("UNIFIED: Navigation callback not ready, storing pending navigation"));
        storePendingNavigation(tap->conversationId, tap->senderId, name, scroll);
    } catch (...) {
        Logger::error(QStringLiteral("UNIFIED: Error handling notification tap: ") + core::currentExceptionText());
    }
}

// Holds one target only: a later tap overwrites an earlier one that was not delivered yet.
void NotificationService::storePendingNavigation(const QString& conversationId, const QString& senderId,
                                                 const QString& senderName,
                                                 const std::optional<QString>& scrollToMessageId) {
    try {
        prefs().setString(QStringLiteral("pending_conversation_id"), conversationId);
        prefs().setString(QStringLiteral("pending_sender_id"), senderId);
        prefs().setString(QStringLiteral("pending_sender_name"), senderName);
        if (scrollToMessageId && !scrollToMessageId->isEmpty()) {
            prefs().setString(QStringLiteral("pending_scroll_message_id"), *scrollToMessageId);
        } else {
            // Removes what an earlier tap may have left, or this conversation would open at a
            // message of another one.
            prefs().remove(QStringLiteral("pending_scroll_message_id"));
        }
        // Set last, so a failure while writing the fields does not announce a half-stored target.
        prefs().setBool(QStringLiteral("has_pending_navigation"), true);
        Logger::info(QStringLiteral("UNIFIED: Stored pending navigation for conversation: ") + conversationId);
    } catch (...) {
        Logger::error(QStringLiteral("UNIFIED: Error storing pending navigation: ") + core::currentExceptionText());
    }
}

QCoro::Task<> NotificationService::checkPendingNavigation() {
    std::optional<QString> conversation;
    std::optional<QString> sender;
    QString name;
    std::optional<QString> scroll;
    try {
        Logger::info(QStringLiteral("UNIFIED: Checking for pending navigation..."));
        // A flag that was not written yet is not equal to true either, so it counts as nothing
        // pending.
        if (prefs().getBool(QStringLiteral("has_pending_navigation")) != true) {
            Logger::info(QStringLiteral("UNIFIED: No pending navigation found"));
            co_return;
        }
        conversation = prefs().getString(QStringLiteral("pending_conversation_id"));
        sender = prefs().getString(QStringLiteral("pending_sender_id"));
        name = prefs().getString(QStringLiteral("pending_sender_name")).value_or(QStringLiteral("Unknown User"));
        scroll = prefs().getString(QStringLiteral("pending_scroll_message_id"));
        if (!conversation || !sender) co_return;
        Logger::info(QStringLiteral("UNIFIED: Found pending navigation to conversation: ") + *conversation +
                     QStringLiteral(" from sender: ") + *sender + QStringLiteral(" (") + name + QStringLiteral(")"));
        // Cleared before the wait below, so another check during that half second finds nothing
        // and the navigation runs once. The values live on in the locals.
        for (const char* key : {"pending_conversation_id", "pending_sender_id", "pending_sender_name",
                                "pending_scroll_message_id"}) {
            prefs().remove(QString::fromLatin1(key));
        }
        prefs().setBool(QStringLiteral("has_pending_navigation"), false);
    } catch (...) {
        Logger::error(QStringLiteral("UNIFIED: Error checking pending navigation: ") + core::currentExceptionText());
        co_return;
    }
    co_await core::sleep(500);
    // Looked up after the wait, so a handler registered during those 500 ms is still used.
    if (const MessageTapHandler handler = messageTapHandler()) {
        Logger::info(QStringLiteral("UNIFIED: Executing pending navigation"));
        handler(*conversation, *sender, name, scroll);
    } else {
        Logger::info(QStringLiteral("UNIFIED: Navigation callback still not ready even after delay"));
    }
}

// Calls the handler at once if there is one; otherwise stores the tap under keys of its own, so a
// pending message navigation and a pending social one can exist side by side.
void NotificationService::routeSocialTap(const QString& tapped) {
    bool shortInvite = false;
    const std::optional<payload::SocialTap> tap = payload::parseSocialPayload(tapped, &shortInvite);
    if (!tap) {
        Logger::info((shortInvite ? QStringLiteral("SOCIAL TAP: malformed group_invite payload: ")
                                  : QStringLiteral("SOCIAL TAP: malformed payload: ")) + tapped);
        return;
    }
    if (const SocialTapHandler handler = socialTapHandler()) {
        handler(tap->kind, tap->actorId, tap->conversationId);
        return;
    }
    try {
        prefs().setString(QStringLiteral("pending_social_kind"), tap->kind);
        prefs().setString(QStringLiteral("pending_social_actor_id"), tap->actorId);
        if (tap->conversationId) {
            prefs().setString(QStringLiteral("pending_social_conversation_id"), *tap->conversationId);
        } else {
            // Only group invitations carry a conversation; one left from an earlier invitation
            // must not stick to a friend event.
            prefs().remove(QStringLiteral("pending_social_conversation_id"));
        }
        // Written after the fields, for the same reason as in storePendingNavigation.
        prefs().setBool(QStringLiteral("has_pending_social_navigation"), true);
        Logger::info(QStringLiteral("SOCIAL TAP: stored pending — kind=") + tap->kind);
    } catch (...) {
        Logger::warning(QStringLiteral("SOCIAL TAP: store pending failed: ") + core::currentExceptionText());
    }
}

// Unlike checkPendingNavigation this does not wait: it reads the stored tap, removes it and calls
// the handler in one go, so the handler should be registered beforehand.
void NotificationService::checkPendingSocialNavigation() {
    try {
        if (prefs().getBool(QStringLiteral("has_pending_social_navigation")) != true) return;
        const std::optional<QString> kind = prefs().getString(QStringLiteral("pending_social_kind"));
        const std::optional<QString> actor = prefs().getString(QStringLiteral("pending_social_actor_id"));
        const std::optional<QString> conversation = prefs().getString(QStringLiteral("pending_social_conversation_id"));
        // Removed before the handler runs, so a handler that leads back here does not get the same
        // tap twice. The flag goes too, and a missing flag reads as nothing pending.
        for (const char* key : {"pending_social_kind", "pending_social_actor_id", "pending_social_conversation_id",
                                "has_pending_social_navigation"}) {
            prefs().remove(QString::fromLatin1(key));
        }
        const SocialTapHandler handler = socialTapHandler();
        if (kind && actor && handler) {
            Logger::info(QStringLiteral("SOCIAL TAP: draining pending — kind=") + *kind);
            handler(*kind, *actor, conversation);
        }
    } catch (...) {
        Logger::warning(QStringLiteral("SOCIAL TAP: drain pending failed: ") + core::currentExceptionText());
    }
}

namespace reaction_scroll_target {

// Remembers which message a notification should scroll to, as {"<notification id>": {"mid":
// message id, "ts": time in ms}}. A second call with the same id replaces the first. Failures are
// swallowed: a tap then opens the conversation without a scroll target.
void set(int notificationId, const QString& messageId) {
    if (messageId.isEmpty()) return;
    try {
        QJsonObject targets = readScrollTargets();
        targets.insert(QString::number(notificationId),
                       QJsonObject{{QStringLiteral("mid"), messageId}, {QStringLiteral("ts"), core::clock().nowMs()}});
        if (targets.size() > kScrollTargetsKept) {
            QList<std::pair<qint64, QString>> byAge;
            for (auto it = targets.begin(); it != targets.end(); ++it) {
                // An entry without a readable time counts as 0 and so is among the first to go.
                // Equal times are ordered by key.
                byAge.append({core::jsonInteger(it.value().toObject().value(QLatin1String("ts"))).value_or(0), it.key()});
            }
            std::sort(byAge.begin(), byAge.end());
            // Drops only the surplus at the old end: with 51 entries, one is removed.
            for (qsizetype i = 0; i < byAge.size() - kScrollTargetsKept; ++i) targets.remove(byAge[i].second);
        }
        writeScrollTargets(targets);
    } catch (...) {
    }
}

// Gives out a target at most once. None results from a missing id, an unknown or unreadable entry,
// an expired one or an exception.
std::optional<QString> consume(std::optional<int> notificationId) {
    if (!notificationId) return std::nullopt;
    try {
        QJsonObject targets = readScrollTargets();
        const QString key = QString::number(*notificationId);
        const QJsonObject entry = targets.value(key).toObject();
        const QString mid = entry.value(QLatin1String("mid")).toString();
        const QJsonValue ts = entry.value(QLatin1String("ts"));
        const auto at = core::jsonInteger(ts);
        // The stored number must equal its integer reading, so a fractional time is refused. An
        // entry refused here is not removed.
        if (mid.isEmpty() || !at || ts.toDouble() != double(*at)) return std::nullopt;
        // Removed before the age is tested, so an expired entry is used up as well.
        targets.remove(key);
        writeScrollTargets(targets);
        // The limit itself still counts: an entry exactly 1,800,000 ms old is returned, one a
        // millisecond older is not.
        if (core::clock().nowMs() - *at <= kScrollTargetLifeMs) return mid;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace reaction_scroll_target

}  // namespace velm::chat
