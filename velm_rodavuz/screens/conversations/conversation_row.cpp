/*
 * Turns a chat record and a RowContext into the values one conversation tile shows, and decides
 * whether that row passes the filter and the search. buildConversationRow fills the shared values
 * through commonRow, then one builder for the row's kind overwrites what differs. Users, drafts,
 * mentions and blocks are read through the context's callbacks, which may be unset. Search is
 * split in two: searchKeysFor does the reads, and matchesSearchKeys compares the kept keys with
 * each new query. usersReadByRow has to name the same users the builders look up, so a new lookup
 * in a builder needs an entry there too.
 */
#include "velm_rodavuz/screens/conversations/conversation_row.h"

#include "velm_chat/utils/mention_parser.h"
#include "velm_chat/utils/search_case_fold.h"
#include "velm_chat/utils/user_display_name.h"
#include "velm_rodavuz/utils/conversation_preview.h"
#include "velm_rodavuz/utils/logger.h"

namespace velm::app {

using chat::user_display_name::looksLikeOpaqueUserId;
using chat::user_display_name::resolveRenderableUserLabel;
using chat::user_display_name::resolveSafeUserLabel;

namespace {

const QString kNoteToSelf = QStringLiteral("Note to Self");

// Gives nothing for an absent user as well as for one without a usable name, so callers need a
// single placeholder path for both.
std::optional<QString> labelOf(const std::optional<chat::User>& user) {
    if (!user) return std::nullopt;
    return resolveRenderableUserLabel(user->displayName, user->username, user->nickname);
}

// Without a lookup callback a user counts as read but absent, not as loading. A direct row then
// settles on a blank title that opens as "Chat" instead of staying at "Loading...".
ObservedUser observe(const RowContext& context, const QString& userId) {
    return context.user ? context.user(userId) : ObservedUser::of(std::nullopt);
}

bool isSelected(const chat::Chat& chat, const RowContext& context) {
    // Tested before the split view check, so the chat whose options are open is marked in either
    // layout. An unset id equals no chat id.
    if (context.optionsChatId == chat.id) return true;
    if (!context.splitView || !context.selectedChatId) return false;
    // A contact opened before their chat existed stays selected as "contact_" + their id.
    return *context.selectedChatId == chat.id ||
           (chat.type != QLatin1String("group") && chat.participantId &&
            *context.selectedChatId == QStringLiteral("contact_") + *chat.participantId);
}

// The values every row kind shares.
ChatListTileData commonRow(const chat::Chat& chat, const RowContext& context) {
    ChatListTileData row;
    row.chatId = chat.id;
    // Only the filter decides here; buildConversationRow applies the search afterwards.
    row.shown = matchesConversationFilter(chat, context.filter);
    row.timeText = formatTime(chat.lastMessageAt, context.now);
    row.unreadCount = chat.unreadCount;
    row.lastMessageStatus = chat.lastMessageStatus;
    row.lastMessageSenderId = chat.lastMessageSenderId;
    row.currentUserId = context.currentUserId;
    row.selected = isSelected(chat, context);
    row.draft = context.draftFor ? context.draftFor(chat.id) : std::nullopt;
    row.retentionChatId = chat.id;
    row.avatarKey = chat.id;
    // Made without a name lookup; buildGroupRow replaces it with one that can name mentioned
    // users.
    row.preview = conversation_preview::previewForConversationList(chat.lastMessageText);
    return row;
}

void buildNotesRow(ChatListTileData& row, const RowContext&) {
    row.kind = ConversationRowKind::notes;
    row.title = kNoteToSelf;
    row.username = kNoteToSelf;
    row.isNoteToSelf = true;
    row.openName = kNoteToSelf;
    // The notes chat's id is the signed-in user's own id, so the chat id serves as the peer id
    // too.
    row.openPeerId = row.chatId;
}

// "You: ", the sender's name and ": ", or a placeholder while no name is known.
void groupSenderPrefix(ChatListTileData& row, const RowContext& context) {
    if (!row.lastMessageSenderId) return;
    if (row.lastMessageSenderId == context.currentUserId) {
        row.senderPrefix = QStringLiteral("You: ");
        return;
    }
    const ObservedUser sender = observe(context, *row.lastMessageSenderId);
    // A sender who is loading, failed, absent or nameless ends up in the same placeholder branch
    // below.
    const std::optional<QString> label = sender.state == ObservedUser::State::value ? labelOf(sender.user) : std::nullopt;
    if (label) {
        row.senderPrefix = *label + QStringLiteral(": ");
    } else {
        row.senderPrefix = QStringLiteral(": ");
        row.senderPrefixLoading = true;
    }
}

void buildGroupRow(ChatListTileData& row, const chat::Chat& chat, const RowContext& context) {
    row.kind = ConversationRowKind::group;
    // The fallback replaces only an unset name; a name that is set but empty stays empty.
    // searchKeysFor uses the same fallback, so a nameless group is found by the title it shows.
    row.title = chat.name.value_or(QStringLiteral("Group Chat"));
    row.unreadMention = context.hasUnreadMention && context.hasUnreadMention(chat.id);
    // Holds the context by reference, so it must not be kept beyond this build.
    const chat::mention_parser::NameLookup names = [&context](const QString& userId) -> std::optional<QString> {
        const ObservedUser u = observe(context, userId);
        return u.state == ObservedUser::State::value ? labelOf(u.user) : std::nullopt;
    };
    row.preview = conversation_preview::previewForConversationList(chat.lastMessageText,
                                                                   QStringLiteral("No messages yet"), names);
    row.username = chat.name.value_or(QStringLiteral("Group"));
    row.muted = isChatMutedNow(chat, context.now);
    row.isGroup = true;
    row.groupAvatarUrl = chat.avatarUrl;
    row.openName = row.title;
    groupSenderPrefix(row, context);
}

// Ends in one of three ways: peer loading, peer unreadable, or peer read. The first two return
// early and leave the muted and blocked flags and openPeerId at their defaults.
void buildDirectRow(ChatListTileData& row, const chat::Chat& chat, const RowContext& context) {
    // A direct chat without its peer cannot name anyone: it shows like a peer that could
    // not be read, so it stays visible and opens under "Chat".
    const ObservedUser peer =
        chat.participantId ? observe(context, *chat.participantId) : ObservedUser::failed();
    const QString peerOrChat = chat.participantId.value_or(chat.id);

    if (peer.state == ObservedUser::State::loading) {
        row.kind = ConversationRowKind::directLoading;
        row.title = QStringLiteral("Loading...");
        row.nameLoading = true;
        row.avatarKey = peerOrChat;
        // Drops the draft commonRow already filled in, so it is not shown beside a name that is
        // not known yet.
        row.draft.reset();
        // openName is still empty at this point, so the row must not take a tap.
        row.interactive = false;
        return;
    }
    if (peer.state == ObservedUser::State::error) {
        row.kind = ConversationRowKind::directUnreadable;
        row.title = QStringLiteral(" ");
        row.username = QStringLiteral("unknown");
        row.avatarKey = peerOrChat;
        row.nameLoading = true;
        row.draft.reset();
        row.openName = QStringLiteral("Chat");
        return;
    }

    row.kind = ConversationRowKind::direct;
    const std::optional<chat::User>& user = peer.user;
    const std::optional<QString> label = labelOf(user);
    const QString username = user ? user->username.trimmed() : QString();
    // The opening name falls through four steps: the label, the safe label, "@" and the trimmed
    // username, then "Chat". With neither label and the username " ana ", the chat opens as
    // "@ana".
    if (label) {
        row.openName = *label;
    } else if (const QString safe =
                   user ? resolveSafeUserLabel(user->displayName, QString(), user->username, user->nickname).trimmed()
                        : QString();
               !safe.isEmpty()) {
        row.openName = safe;
    } else if (!username.isEmpty()) {
        row.openName = QLatin1Char('@') + username;
    } else {
        row.openName = QStringLiteral("Chat");
    }

    Logger::debug(QStringLiteral("🔍 CHAT TILE DEBUG: ") + label.value_or(QStringLiteral("(placeholder)")) +
                  QStringLiteral(" - unreadCount: ") + QString::number(chat.unreadCount));

    row.title = label.value_or(QStringLiteral(" "));
    // Mentions in a one-to-one preview are not looked up.
    row.username = user ? user->username : QStringLiteral("unknown");
    row.avatarKey = user ? user->id : peerOrChat;
    row.blocked = chat.participantId && context.isUserBlocked && context.isUserBlocked(*chat.participantId);
    row.muted = isChatMutedNow(chat, context.now);
    // Also true for a peer that was read but has no label, so the flag means "no title to show",
    // not just "still reading".
    row.nameLoading = !label;
    // Set only from a user that was read; the chat's participantId is not used in its place.
    row.openPeerId = user ? std::optional<QString>(user->id) : std::nullopt;
    row.openBlocked =
        chat.participantId && context.isMessagesBlocked && context.isMessagesBlocked(*chat.participantId);
}

}  // namespace

QString conversationFilterLabel(ConversationFilter filter) {
    // There is no default case, so a compiler can warn here when a filter is added. `all` and any
    // value outside the enum reach the return below the switch.
    switch (filter) {
    case ConversationFilter::groups: return QStringLiteral("Groups");
    case ConversationFilter::direct: return QStringLiteral("1:1");
    case ConversationFilter::all: break;
    }
    return QStringLiteral("All");
}

ConversationFilter nextConversationFilter(ConversationFilter filter) {
    switch (filter) {
    case ConversationFilter::all: return ConversationFilter::groups;
    case ConversationFilter::groups: return ConversationFilter::direct;
    case ConversationFilter::direct: break;
    }
    return ConversationFilter::all;
}

// Spelled out by hand, so renaming an enumerator does not change the text.
QString conversationFilterText(ConversationFilter filter) {
    switch (filter) {
    case ConversationFilter::groups: return QStringLiteral("_ConversationFilter.groups");
    case ConversationFilter::direct: return QStringLiteral("_ConversationFilter.direct");
    case ConversationFilter::all: break;
    }
    return QStringLiteral("_ConversationFilter.all");
}

bool matchesConversationFilter(const chat::Chat& chat, ConversationFilter filter) {
    const bool group = chat.type == QLatin1String("group");
    switch (filter) {
    case ConversationFilter::groups: return group;
    case ConversationFilter::direct: return !group;
    case ConversationFilter::all: break;
    }
    return true;
}

// Each unit is the whole elapsed time, not a remainder, so the largest must be tested first.
// 90,061,000 ms gives 1 day, 25 hours and 1501 minutes, and reads "1d ago". 59,999 ms gives 0
// minutes and reads "Just now", as does a negative elapsed time.
QString formatTime(const std::optional<core::DateTime>& time, const core::DateTime& now) {
    if (!time) return QStringLiteral("Now");
    const qint64 elapsedMs = now.differenceMs(*time);
    const qint64 days = elapsedMs / 86400000;
    const qint64 hours = elapsedMs / 3600000;
    const qint64 minutes = elapsedMs / 60000;
    if (days > 0) return QString::number(days) + QStringLiteral("d ago");
    if (hours > 0) return QString::number(hours) + QStringLiteral("h ago");
    if (minutes <= 0) return QStringLiteral("Just now");
    return QString::number(minutes) + QStringLiteral("m ago");
}

// An expiry counts only while isMuted is set, and the mute is over at the exact moment of expiry.
// The answer holds for the given `now`, so a built row keeps its flag until it is built again.
bool isChatMutedNow(const chat::Chat& chat, const core::DateTime& now) {
    if (!chat.isMuted) return false;
    if (!chat.muteExpiresAt) return true;
    return now.isBefore(*chat.muteExpiresAt);
}

// Tests the notes chat, then groups, then direct chats, in the same order as buildConversationRow,
// so the keys fit the kind of row built. The fixed texts are lower case because the query arrives
// case-folded.
RowSearchKeys searchKeysFor(const chat::Chat& chat, const RowContext& context) {
    using Mode = RowSearchKeys::Mode;
    if (context.currentUserId && chat.id == *context.currentUserId)
        return {Mode::texts, QStringLiteral("my notes"), QStringLiteral("note to self")};
    if (chat.type == QLatin1String("group"))
        return {Mode::texts, chat::foldCaseForSearch(chat.name.value_or(QStringLiteral("Group Chat"))), {}};
    // A peer still loading is left out; one that could not be read stays. A nickname is
    // shown but not searched.
    const ObservedUser peer = chat.participantId ? observe(context, *chat.participantId) : ObservedUser::failed();
    if (peer.state == ObservedUser::State::loading) return {Mode::never, {}, {}};
    if (peer.state == ObservedUser::State::error) return {Mode::always, {}, {}};
    // A peer read but absent gets two empty texts, so any non-empty query hides the row.
    if (!peer.user) return {};
    const QString shownName = chat::foldCaseForSearch(peer.user->displayName.trimmed());
    // A display name that looks like a raw user id is not searchable; the username still is.
    return {Mode::texts, looksLikeOpaqueUserId(shownName) ? QString() : shownName,
            chat::foldCaseForSearch(peer.user->username)};
}

bool matchesSearchKeys(const RowSearchKeys& keys, const QString& query) {
    // Comes before the mode, so a row whose peer is still loading stays visible until something is
    // typed.
    if (query.isEmpty()) return true;
    switch (keys.mode) {
    case RowSearchKeys::Mode::always: return true;
    case RowSearchKeys::Mode::never: return false;
    case RowSearchKeys::Mode::texts: break;
    }
    // Matches anywhere inside a text: "ann" finds "joanna", while "ann " with a trailing space
    // does not, as the query is not trimmed.
    return (!keys.first.isEmpty() && keys.first.contains(query)) || (!keys.second.isEmpty() && keys.second.contains(query));
}

bool matchesSearchQuery(const chat::Chat& chat, const RowContext& context) {
    // Skips building the keys, and with them the peer lookup, when there is no search.
    if (context.searchQuery.isEmpty()) return true;
    return matchesSearchKeys(searchKeysFor(chat, context), context.searchQuery);
}

ChatListTileData buildConversationRow(const chat::Chat& chat, const RowContext& context) {
    ChatListTileData row = commonRow(chat, context);
    // The search can only hide a row; one the filter rejected stays hidden even if it matches.
    // Hidden rows are still built in full.
    if (!matchesSearchQuery(chat, context)) row.shown = false;
    if (context.currentUserId && chat.id == *context.currentUserId)
        buildNotesRow(row, context);
    else if (chat.type == QLatin1String("group"))
        buildGroupRow(row, chat, context);
    else
        buildDirectRow(row, chat, context);
    return row;
}

ChatListTileData buildPendingContactRow(const std::optional<QString>& contactName, const QString& contactId,
                                        const std::optional<QString>& currentUserId) {
    ChatListTileData row;
    // The same "contact_" form isSelected compares with. The avatar and the badge use the bare
    // contact id.
    row.chatId = QStringLiteral("contact_") + contactId;
    row.kind = ConversationRowKind::pendingContact;
    row.title = contactName.value_or(QStringLiteral("Chat"));
    row.preview = QStringLiteral("No messages yet");
    row.avatarKey = contactId;
    row.retentionChatId = contactId;
    row.currentUserId = currentUserId;
    row.selected = true;
    row.interactive = false;
    row.openName = row.title;
    return row;
}

QStringList usersReadByRow(const chat::Chat& chat, const std::optional<QString>& currentUserId) {
    if (currentUserId && chat.id == *currentUserId) return {};
    if (chat.type != QLatin1String("group")) return chat.participantId ? QStringList{*chat.participantId} : QStringList{};
    QStringList ids;
    // The user's own message needs no lookup, since its prefix is the fixed "You: ".
    if (chat.lastMessageSenderId && chat.lastMessageSenderId != currentUserId) ids << *chat.lastMessageSenderId;
    if (chat.lastMessageText) {
        // Each id is listed once, and the mention of everyone is skipped because it names no
        // single user. With sender u1 and mentions of u2, u1 and u2, the result is u1, u2.
        for (const QString& id : chat::mention_parser::mentionedUserIds(*chat.lastMessageText))
            if (id != chat::mention_parser::kMentionAll && !ids.contains(id)) ids << id;
    }
    return ids;
}

}  // namespace velm::app
