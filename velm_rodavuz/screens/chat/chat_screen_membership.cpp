/*
 * Keeps what the conversation screen knows about the chat itself: its title, its members and their
 * names, and which slot stands under the list. For a group, check takes the local row first, then
 * starts a server sync and subscribes to the participant and conversation rows, whose answers
 * replace the local picture. Missing names are looked up by mergeGroupSenderNames, which asks the
 * local users before the server. The coroutines are static and hold a guarded pointer, because the
 * screen may close while they wait. Changes reach the rest of the screen through the composer's
 * member update, the window's change call and the changed signal.
 */
#include "velm_rodavuz/screens/chat/chat_screen_membership.h"

#include "core/async.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/friendship/report_service.h"
#include "velm_chat/utils/group_sender_cache.h"
#include "velm_rodavuz/screens/chat/chat_screen_parts.h"
#include "velm_rodavuz/screens/chat/chat_screen_selection.h"
#include "velm_rodavuz/screens/group_info/group_info_screen.h"
#include "velm_rodavuz/screens/home/screen_registry.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/utils/frame_scheduler.h"
#include "velm_rodavuz/utils/logger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>

namespace velm::app {

using namespace chat_screen;

namespace {

// The answer of the group page lives as long as its route.
QCoro::Task<> releaseAnswerWhenClosed(QPointer<Navigator> navigator, int handle, QPointer<QObject> answer) {
    if (navigator) {
        auto waiting = waitUntilClosed(*navigator, handle);
        co_await std::move(waiting);
    }
    // The pointer is null if the answer was destroyed during the wait, so it is not deleted twice.
    // deleteLater leaves a signal still being delivered by it time to finish.
    if (answer) answer->deleteLater();
}

}  // namespace

// A chat opened without the group flag still becomes a group once check finds a group row for it.
bool ChatScreenMembership::isGroupChat() const { return s_.config_.isGroup || groupDetected; }

void ChatScreenMembership::check() {
    const std::optional<QString> id = s_.config_.groupId ? s_.config_.groupId : s_.config_.chatId;
    const std::optional<chat::Chat> row = id ? s_.services_.chatRow(*id) : std::nullopt;
    // No row, or a row of another type, still counts as checked. isGroupMember keeps its value,
    // initially true, so a chat opened as a group does not stay on the "none" slot for want of a
    // local row.
    if (!row || row->type != QLatin1String("group")) {
        membershipChecked = true;
        return;
    }
    if (!s_.config_.isGroup) groupDetected = true;
    const QStringList members = idList(row->participantIds);
    // Without a signed-in user there is nothing to compare, and the membership stays as it was.
    if (const auto own = s_.services_.currentUserId()) isGroupMember = members.contains(*own);
    membershipChecked = true;
    memberIds = members;
    s_.sending_.updateComposerMembers();
    // The user's own id is taken out because only the other members' names are looked up here.
    QStringList others = members;
    if (const auto own = s_.services_.currentUserId()) others.removeAll(*own);
    if (!others.isEmpty())
        core::start(ChatScreenMembership::mergeGroupSenderNames(QPointer<ChatScreenState>(&s_), others),
                    QStringLiteral("chat group names"));
    // The sync comes after the local members are in place, so the composer does not wait for the
    // server.
    core::start(syncParticipantsFromServer(QPointer<ChatScreenState>(&s_), *id), QStringLiteral("chat participants sync"));
    listenForParticipantChanges(*id);
    listenForConversationChanges(*id);
}

QCoro::Task<> ChatScreenMembership::syncParticipantsFromServer(QPointer<ChatScreenState> self, QString conversationId) {
    if (!self || !self->services_.syncParticipantIds) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    try {
        auto syncing = self->services_.syncParticipantIds(conversationId);
        co_await std::move(syncing);
    } catch (...) {
        // The participants stream brings the server's list anyway.
        co_return;
    }
    // The guard was taken before the wait; the membership object may be reached only once it is
    // confirmed that the screen is still there.
    if (!alive(self, guard)) co_return;
    ChatScreenMembership& m = self->membership_;
    const std::optional<chat::Chat> row = self->services_.chatRow(conversationId);
    if (!row) co_return;
    // The screen may show another conversation by now, and its header must not take this row.
    if (self->currentChatId_ == conversationId) m.localChat = row;
    // A live count means the participants stream has already answered. Its list is kept, and only
    // the refreshed local row is announced.
    if (m.liveMemberCount) {
        Q_EMIT self->changed();
        co_return;
    }
    // Until the stream answers, the synced row is the best list of members there is.
    const QStringList members = idList(row->participantIds);
    if (members != m.memberIds) {
        m.memberIds = members;
        self->sending_.updateComposerMembers();
    }
    Q_EMIT self->changed();
}

void ChatScreenMembership::listenForConversationChanges(const QString& conversationId) {
    // The callback can come after the screen is gone, so it captures the guarded pointer and the
    // guard instead of this.
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    conversationSubscription_ = s_.services_.watchRows(
        QStringLiteral("chat-conversation-") + conversationId, QStringLiteral("conversations"), QStringLiteral("id"),
        conversationId, [self, guard](const QJsonArray& rows) {
            if (alive(self, guard)) self->membership_.onConversation(rows);
        });
}

void ChatScreenMembership::listenForParticipantChanges(const QString& conversationId) {
    QPointer<ChatScreenState> self(&s_);
    const ScreenScope::Guard guard = s_.screen_.guard();
    // Filtered by conversation and not by user, so the callback receives the rows of all
    // participants and can rebuild the whole member list.
    participantsSubscription_ = s_.services_.watchRows(
        QStringLiteral("chat-participants-") + conversationId, QStringLiteral("participants"),
        QStringLiteral("conversation_id"), conversationId, [self, guard](const QJsonArray& rows) {
            if (alive(self, guard)) self->membership_.onParticipants(rows);
        });
}

void ChatScreenMembership::openInfo() {
    // Direct chats stop here, as does a group with neither a group id nor a chat id.
    if (!isGroupChat()) return;
    const QString id = s_.config_.groupId.value_or(s_.config_.chatId.value_or(QString()));
    if (id.isEmpty()) return;
    // A starred message picked on the page closes it and is shown here.
    auto* answer = new GroupInfoAnswer(&s_);
    // The screen is the connection's context object, so the connection ends with it and the
    // captured raw pointer is not used afterwards.
    QObject::connect(answer, &GroupInfoAnswer::goToMessage, &s_,
                     [screen = &s_](const QString& messageId) { screen->scrollToMessage(messageId); });
    const int handle = s_.host_.navigator.push(QStringLiteral("GroupInfoScreen"),
                                               {{"conversationId", id},
                                                {"groupName", title()},
                                                {"answer", QVariant::fromValue<QObject*>(answer)},
                                                {"transition", QStringLiteral("fadeSlide")}});
    // The handle ties the answer to this one route: the task waits for that route to close and
    // then releases the object.
    core::start(releaseAnswerWhenClosed(QPointer<Navigator>(&s_.host_.navigator), handle, QPointer<QObject>(answer)),
                QStringLiteral("group info answer"));
}

void ChatScreenMembership::onConversation(const QJsonArray& rows) {
    if (rows.isEmpty()) return;
    const QJsonObject row = rows.first().toObject();
    const QJsonValue name = row.value(QStringLiteral("name"));
    // A row without a text name is skipped whole, its avatar included, because the local rename
    // below needs a name.
    if (!name.isString()) return;
    const QJsonValue avatar = row.value(QStringLiteral("avatar_url"));
    const std::optional<QString> avatarUrl =
        avatar.isString() ? std::optional<QString>(avatar.toString()) : std::nullopt;
    const QString id = s_.config_.groupId.value_or(s_.config_.chatId.value_or(QString()));
    try {
        // The local row is written first and read back below, so the header shows what is stored.
        // If the write throws, localChat keeps its former value and nothing is announced.
        s_.services_.renameLocalChat(id, name.toString(), avatarUrl);
        Logger::info(QStringLiteral("✅ ChatScreen local database updated"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ Error updating ChatScreen local database: ") + core::currentExceptionText());
        return;
    }
    if (s_.currentChatId_ == id) localChat = s_.services_.chatRow(id);
    Logger::info(QStringLiteral("🔄 Chat header updated via real-time: ") + name.toString());
    Q_EMIT s_.changed();
}

void ChatScreenMembership::onParticipants(const QJsonArray& rows) {
    const std::optional<QString> own = s_.services_.currentUserId();
    // Without an own id every list would look like one the user is not in, and the composer would
    // give way to the "left" slot.
    if (!own) return;
    // Active means left_at is present and null, since a missing key reads as undefined and fails
    // isNull. An invite status that is missing or null passes, while a text other than "accepted"
    // does not.
    auto active = [](const QJsonObject& row) {
        const QJsonValue status = row.value(QStringLiteral("invite_status"));
        return row.value(QStringLiteral("left_at")).isNull() &&
               (!status.isString() || status.toString() == QLatin1String("accepted"));
    };
    QStringList members;
    bool member = false;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        if (!active(row)) continue;
        const QString user = row.value(QStringLiteral("user_id")).toString();
        if (user.isEmpty()) continue;
        if (user == *own) member = true;
        // Each user counts once: active rows for A, B and A again give two members, not three.
        if (!members.contains(user)) members << user;
    }
    bool dirty = false;
    // An empty optional differs from any number, so the first answer counts as a change even when
    // it lists nobody. From then on memberCount and the sync give way to this list.
    if (liveMemberCount != int(members.size())) {
        liveMemberCount = int(members.size());
        dirty = true;
    }
    // The lists are compared in order, so the same members in another order also update the
    // composer.
    if (memberIds != members) {
        memberIds = members;
        s_.sending_.updateComposerMembers();
    }
    QStringList others = members;
    others.removeAll(*own);
    if (!others.isEmpty())
        core::start(ChatScreenMembership::mergeGroupSenderNames(QPointer<ChatScreenState>(&s_), others),
                    QStringLiteral("chat group names"));
    // The first answer is announced even if it only confirms the initial true, because bottomSlot
    // shows "none" for a group until the check is done.
    if (member != isGroupMember || !membershipChecked) {
        if (!member && isGroupMember) {
            Logger::info(QStringLiteral("🚫 User was removed from group: ") +
                         s_.config_.groupId.value_or(s_.config_.chatId.value_or(QString())));
        }
        isGroupMember = member;
        membershipChecked = true;
        dirty = true;
    }
    if (dirty) Q_EMIT s_.changed();
}

void ChatScreenMembership::scheduleGroupSenderHydration(const std::vector<chat::Message>& messages) {
    if (!s_.isGroupChat() || messages.empty()) return;
    // Besides the senders this gathers people named in system notices, both those acted on and the
    // one who acted.
    QSet<QString> ids;
    for (const chat::Message& m : messages) {
        ids.insert(m.senderId);
        if (m.type != QLatin1String("system")) continue;
        const QString content = m.content.value_or(QString()).trimmed();
        if (!content.startsWith(QLatin1Char('{'))) continue;
        // Text that does not parse gives an empty object, hence an empty kind, and is passed over
        // below.
        const QJsonObject notice = QJsonDocument::fromJson(content.toUtf8()).object();
        // A removed member is in no member list any more: only the notice names him, also
        // after a restart emptied the names kept in memory.
        const QString kind = notice.value(QStringLiteral("k")).toString();
        // The kind selects the list to read:
        // {"k":"group_member_removed","by":"u1","removed":["u2","u3"]} adds u1, u2 and u3.
        const QString listKey = kind == QLatin1String("group_member_added")     ? QStringLiteral("added")
                                : kind == QLatin1String("group_member_removed") ? QStringLiteral("removed")
                                                                                : QString();
        if (listKey.isEmpty()) continue;
        if (notice.value(QStringLiteral("by")).isString()) ids.insert(notice.value(QStringLiteral("by")).toString());
        for (const QJsonValue& listed : notice.value(listKey).toArray())
            if (listed.isString()) ids.insert(listed.toString());
    }
    if (const auto own = s_.services_.currentUserId()) ids.remove(*own);
    QStringList sorted(ids.begin(), ids.end());
    // A set has no fixed order. Sorting makes the key depend on the people alone, so senders b and
    // a give "a,b" however they came, and an unchanged group of people starts no second lookup.
    sorted.sort();
    const QString key = sorted.join(QLatin1Char(','));
    if (key == senderHydrationKey) return;
    // Stored before the lookup runs, so windows built meanwhile do not repeat it. A failed fetch
    // resets the key to let the next window try again.
    senderHydrationKey = key;
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.host_.frames.afterNextFrame([self, guard, sorted]() {
        if (alive(self, guard))
            core::start(ChatScreenMembership::mergeGroupSenderNames(self, sorted), QStringLiteral("chat group names"));
    });
}

void ChatScreenMembership::lookUpMentionedNames(const QStringList& ids) {
    QStringList fresh;
    for (const QString& id : ids) {
        // Ids already asked for are skipped even while their answer is pending, so repeated
        // building of the same text does not queue more lookups. A failed fetch takes its ids out
        // of this set again.
        if (groupSenderNames.contains(id) || mentionLookups.contains(id)) continue;
        mentionLookups.insert(id);
        fresh << id;
    }
    if (fresh.isEmpty()) return;
    // After the frame, as the senders' lookup: the rows being built are not rebuilt inside.
    const ScreenScope::Guard guard = s_.screen_.guard();
    QPointer<ChatScreenState> self(&s_);
    s_.host_.frames.afterNextFrame([self, guard, fresh]() {
        if (alive(self, guard))
            core::start(ChatScreenMembership::mergeGroupSenderNames(self, fresh), QStringLiteral("chat group names"));
    });
}

QCoro::Task<> ChatScreenMembership::mergeGroupSenderNames(QPointer<ChatScreenState> self, QStringList ids) {
    if (!self) co_return;
    const ScreenScope::Guard guard = self->screen_.guard();
    // Only ids without a name go on, each once; empty ids are dropped here, so callers need not
    // filter them.
    QStringList missing;
    for (const QString& id : ids)
        if (!id.isEmpty() && !self->membership_.groupSenderNames.contains(id) && !missing.contains(id)) missing << id;
    if (missing.isEmpty()) co_return;
    const QString conversation =
        self->config_.groupId.value_or(self->config_.chatId.value_or(self->currentChatId_.value_or(QString())));
    // The names found are remembered for the account that looked them up.
    const std::shared_ptr<chat::ChatSession> session = chat::ChatSession::current();

    QHash<QString, QString> found;
    // Local users come first. Of three missing ids of which two have a local label, only the third
    // is sent to the server.
    for (const chat::User& user : self->services_.usersByIds(missing)) {
        const QString label = labelOf(user);
        if (!label.isEmpty()) found.insert(user.id, label);
    }
    QStringList unnamed;
    for (const QString& id : missing)
        if (!found.contains(id)) unnamed << id;
    if (!unnamed.isEmpty()) {
        // The error is kept as text and handled after the alive check, since the failure branch
        // also changes the screen's state.
        std::optional<QString> error;
        QHash<QString, QString> server;
        try {
            auto fetching = self->services_.profileLabels(unnamed);
            server = co_await std::move(fetching);
        } catch (...) {
            error = core::currentExceptionText();
        }
        if (!alive(self, guard)) co_return;
        // A failed fetch does not discard the names found locally: they are still merged below,
        // and only the unnamed ids are left for another try.
        if (error) {
            Logger::warning(QStringLiteral("[DIAG_TRACE] group_names conv=") + conversation +
                                QStringLiteral(" profiles_fetch_failed ids=") + QString::number(unnamed.size()) +
                                QStringLiteral(" — will retry on next hydration"),
                            std::nullopt, error);
            // The next window looks them up again.
            self->membership_.senderHydrationKey.reset();
            for (const QString& id : unnamed) self->membership_.mentionLookups.remove(id);
        } else {
            int fallback = 0;
            for (const QString& id : unnamed) {
                QString label = server.value(id);
                // An id the server gives no name for gets the general member label. It is stored
                // like a name in groupSenderNames, so later lookups skip that id.
                if (label.isEmpty()) label = memberLabel();
                if (label == memberLabel()) ++fallback;
                found.insert(id, label);
            }
            Logger::info(QStringLiteral("[DIAG_TRACE] group_names conv=") + conversation +
                         QStringLiteral(" profiles_ok ids_queried=") + QString::number(unnamed.size()) +
                         QStringLiteral(" member_fallback=") + QString::number(fallback));
        }
    }
    if (found.isEmpty()) co_return;
    for (auto it = found.constBegin(); it != found.constEnd(); ++it)
        self->membership_.groupSenderNames.insert(it.key(), it.value());
    // After the wait another account may be signed in, and names looked up for the former one must
    // not enter its cache.
    if (self->currentChatId_ && chat::ChatSession::stillCurrent(session)) {
        // "Member" stands for a name not known: it is no sender's name to remember.
        chat::GroupSenderCache::Names named;
        for (auto it = found.constBegin(); it != found.constEnd(); ++it)
            if (it.value() != memberLabel()) named.insert(it.key(), it.value());
        chat::GroupSenderCache::putAll(*self->currentChatId_, named);
    }
    self->sending_.updateComposerMembers();
    // The rows on screen were built without these names, so the window is told to take them up.
    self->window_.onWindowChanged();
}

void ChatScreenMembership::nicknameChanged(const QString& userId) {
    // Someone without an entry here needs no update; a later lookup asks the local users first.
    if (!groupSenderNames.contains(userId)) return;
    QString label;
    try {
        for (const chat::User& user : s_.services_.usersByIds({userId})) label = labelOf(user);
    } catch (...) {
        return;  // the name stays as it was
    }
    // An empty label would blank out the sender's name, so the present one is kept.
    if (label.isEmpty()) return;
    groupSenderNames.insert(userId, label);
    if (s_.currentChatId_) chat::GroupSenderCache::put(*s_.currentChatId_, userId, label);
    s_.sending_.updateComposerMembers();
    s_.window_.onWindowChanged();
    Q_EMIT s_.changed();
}

QString ChatScreenMembership::title() const {
    if (s_.config_.isNoteToSelf) return QStringLiteral("my notes");
    // A stored name of blanks only counts as no name. Next comes the contact's label for a direct
    // chat, and last the name the screen was opened with.
    if (localChat && localChat->name && !localChat->name->trimmed().isEmpty()) return localChat->name->trimmed();
    if (!s_.isGroupChat() && s_.config_.contactId)
        for (const chat::User& user : s_.services_.usersByIds({*s_.config_.contactId})) {
            const QString label = labelOf(user);
            if (!label.isEmpty()) return label;
        }
    return s_.config_.contactName;
}

QString ChatScreenMembership::avatarLetter() const {
    const QString t = title().trimmed();
    return t.isEmpty() ? QStringLiteral("?") : t.left(1).toUpper();
}

int ChatScreenMembership::memberCount() const {
    if (!s_.isGroupChat()) return 0;
    // The live count is taken even when it is zero. A zero from the local row instead falls
    // through to the number of names gathered so far, which is only an approximation.
    if (liveMemberCount) return *liveMemberCount;
    if (localChat) {
        const int n = int(idList(localChat->participantIds).size());
        if (n > 0) return n;
    }
    return int(groupSenderNames.size());
}

QString ChatScreenMembership::bottomSlot() const {
    // The order of the tests matters. Until the membership is known a group shows nothing, so that
    // someone who has left does not briefly get a composer.
    if (s_.isGroupChat() && !membershipChecked) return QStringLiteral("none");
    if (s_.isGroupChat() && !isGroupMember) {
        const ChatSafetyServices& safety = s_.services_.safety;
        const QString id = groupConversationId();
        // The invite lookup is an optional callback; when it is not set, a former member gets the
        // plain "left" slot.
        if (!id.isEmpty() && safety.hasPendingInvite && safety.hasPendingInvite(id)) return QStringLiteral("reinvite");
        return QStringLiteral("left");
    }
    // Blocking is tested before friendship, so a blocked contact who is no friend either shows
    // "blocked".
    if (isOtherUserBlocked) return QStringLiteral("blocked");
    if (needsFriendship()) return QStringLiteral("friendship");
    return QStringLiteral("composer");
}

QString ChatScreenMembership::groupConversationId() const {
    // value_or replaces only an absent id. A group id that is present but empty is returned as it
    // is, so callers test for empty.
    return s_.config_.groupId.value_or(s_.config_.chatId.value_or(s_.currentChatId_.value_or(QString())));
}

bool ChatScreenMembership::callOffered() const {
    if (s_.isGroupChat() || s_.config_.isNoteToSelf || !s_.config_.contactId || s_.config_.contactId->isEmpty())
        return false;
    // Calls are between friends: a peer the loaded friendship cache does not name gets none.
    const ChatSafetyServices& safety = s_.services_.safety;
    // The friend test decides only when the cache is loaded and the callback is set; otherwise the
    // call stays offered.
    if (safety.friendshipLoaded && safety.friendshipLoaded() && safety.isFriend) return safety.isFriend(*s_.config_.contactId);
    return true;
}

bool ChatScreenMembership::needsFriendship() const {
    const ChatSafetyServices& safety = s_.services_.safety;
    if (s_.isGroupChat() || s_.config_.isNoteToSelf || !s_.config_.contactId || s_.config_.contactId->isEmpty())
        return false;
    // An unloaded cache knows no friends, and asking it would replace the composer with the
    // friendship slot for everyone.
    if (!safety.friendshipLoaded || !safety.friendshipLoaded()) return false;
    if (chat::ReportService::isSupportChat(s_.config_.contactId, s_.services_.currentUserId())) return false;
    return safety.isFriend && !safety.isFriend(*s_.config_.contactId);
}

// Works on local data alone and has no wait inside, so the null check at the start is enough and
// no guard is taken.
QCoro::Task<> ChatScreenMembership::recheckLocalMembership(QPointer<ChatScreenState> self) {
    if (!self) co_return;
    ChatScreenMembership& m = self->membership_;
    const QString id = m.groupConversationId();
    const std::optional<chat::Chat> row = id.isEmpty() ? std::nullopt : self->services_.chatRow(id);
    if (!row || row->type != QLatin1String("group")) co_return;
    const std::optional<QString> own = self->services_.currentUserId();
    if (!own) co_return;
    const QStringList members = idList(row->participantIds);
    const bool member = members.contains(*own);
    m.memberIds = members;
    // Nothing is announced when the membership was already known and is the same. After a join it
    // turns from false to true, and bottomSlot gives the composer again.
    if (member == m.isGroupMember && m.membershipChecked) co_return;
    m.isGroupMember = member;
    m.membershipChecked = true;
    self->sending_.updateComposerMembers();
    Q_EMIT self->changed();
}

// Only "left" and "blocked" have a text; the other slots give an empty string.
QString ChatScreenMembership::bottomText() const {
    const QString slot = bottomSlot();
    if (slot == QLatin1String("left")) return QStringLiteral("You can no longer send messages to this group.");
    if (slot == QLatin1String("blocked")) return QStringLiteral("You blocked ") + s_.config_.contactName;
    return {};
}

}  // namespace velm::app
