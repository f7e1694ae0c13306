/*
 * Keeps the conversation rows for a Qt view and builds a row's full content when the view first
 * reads it. A listed row holds its chat id, retention chat id and shown flag, and a tile once
 * built; reading a role that needs more sends data() through row(), which calls the row builder
 * and stores the tile. The list changes as a whole through setRows, or one chat at a time through
 * placeRow and removeChat, with Qt's begin/end calls wrapped around the storage change. Avatar
 * states and retention badges are made when first asked for and cached by id, so a change to the
 * rows must also configure or drop them.
 */
#include "velm_rodavuz/screens/conversations/conversation_list_model.h"

#include "velm_rodavuz/utils/conversation_preview.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/group_avatar.h"
#include "velm_rodavuz/widgets/retention_marks.h"
#include "velm_rodavuz/widgets/user_avatar.h"

#include <algorithm>

namespace velm::app {

namespace {

// The row avatars' radius (ChatListTile.qml).
constexpr double kRowAvatarRadius = 24;

// An absent value becomes an empty string rather than an invalid QVariant, so a string property
// bound to the role keeps its type; the view cannot tell absent from empty.
QVariant optionalText(const std::optional<QString>& text) { return text ? QVariant(*text) : QVariant(QString()); }

// The direct kind leaves the switch for the last return, so a kind without a case of its own also
// reads "direct".
QString kindName(ConversationRowKind kind) {
    switch (kind) {
    case ConversationRowKind::notes: return QStringLiteral("notes");
    case ConversationRowKind::group: return QStringLiteral("group");
    case ConversationRowKind::directLoading: return QStringLiteral("loading");
    case ConversationRowKind::directUnreadable: return QStringLiteral("unreadable");
    case ConversationRowKind::pendingContact: return QStringLiteral("pending");
    case ConversationRowKind::direct: break;
    }
    return QStringLiteral("direct");
}

}  // namespace

// Zero and negative counts give an empty text, 99 gives "99", and 100 or more gives "99+".
QString unreadBadgeText(qint64 unreadCount) {
    if (unreadCount <= 0) return QString();
    if (unreadCount >= 100) return QStringLiteral("99+");
    return QString::number(unreadCount);
}

// A dot needs a last message sent by the signed-in user and no draft on the row. Of the statuses,
// "delivered" and "read" pass through as they are; another one gives an empty string.
QString statusDotFor(const ChatListTileData& row) {
    if (row.draft || !row.lastMessageStatus || !row.currentUserId || row.lastMessageSenderId != row.currentUserId)
        return QString();
    const QString& status = *row.lastMessageStatus;
    if (status == QLatin1String("delivered") || status == QLatin1String("read")) return status;
    return QString();
}

// The ids and the shown flag are copied out before the tile is moved from; in the other order they
// would be read from a moved-from tile.
ListedRow ListedRow::of(ChatListTileData tile) {
    ListedRow row{tile.chatId, tile.retentionChatId, tile.shown, nullptr};
    row.tile = std::make_shared<const ChatListTileData>(std::move(tile));
    return row;
}

// The small fields are compared first, then the tiles, by pointer before by value. A built row and
// an unbuilt one are unequal even for the same chat, so putting one in place of the other counts
// as a change.
bool ListedRow::operator==(const ListedRow& other) const {
    if (chatId != other.chatId || retentionChatId != other.retentionChatId || shown != other.shown) return false;
    return tile == other.tile || (tile && other.tile && *tile == *other.tile);
}

ConversationListModel::ConversationListModel(QObject* parent) : QAbstractListModel(parent) {}

int ConversationListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

// The place must be within the list; it is not checked here. A row without a tile is built now and
// stored, although the method is const, and no dataChanged goes out because the caller gets the
// new tile as its answer.
const ChatListTileData& ConversationListModel::row(int at) const {
    const ListedRow& stored = rows_[size_t(at)];
    if (stored.tile) return *stored.tile;
    std::optional<ChatListTileData> made = rowBuilder_ ? rowBuilder_(at, stored.chatId) : std::nullopt;
    if (!made) {
        unbuiltTile_ = ChatListTileData{};
        unbuiltTile_.chatId = stored.chatId;
        unbuiltTile_.shown = stored.shown;
        unbuiltTile_.retentionChatId = stored.retentionChatId;
        return unbuiltTile_;
    }
    rows_.set(size_t(at), ListedRow::of(std::move(*made)));
    // The row is looked up again because set() replaced the one that the reference above was taken
    // from.
    const ChatListTileData& r = *rows_[size_t(at)].tile;
    // An avatar state may have outlived an earlier tile of this chat; it takes the new name and
    // picture here.
    syncAvatarOf(r);
    return r;
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    // What every row knows unbuilt is read as it stands; a role no row has builds nothing.
    const bool ours = role == Qt::DisplayRole || (role > Qt::UserRole && role <= RetentionBadgeRole);
    // The range test relies on RetentionBadgeRole being the highest role: one numbered after it
    // would read as empty.
    if (!ours) return {};
    const ListedRow& listed = rows_[size_t(index.row())];
    // These three roles return before row() is called, so reading them for the whole list, as when
    // filtering on the shown flag, builds no tile.
    switch (role) {
    case ChatIdRole: return listed.chatId;
    case ShownRole: return listed.shown;
    case RetentionChatIdRole: return listed.retentionChatId;
    default: break;
    }
    // From here the read may build the row, which replaces the stored entry; the listed reference
    // above is not used after this call.
    const ChatListTileData& r = row(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case TitleRole: return r.title;
    case KindRole: return kindName(r.kind);
    case PreviewRole: return r.preview;
    case TimeTextRole: return r.timeText;
    case UnreadCountRole: return r.unreadCount;
    case UnreadBadgeRole: return unreadBadgeText(r.unreadCount);
    case UsernameRole: return r.username;
    case AvatarKeyRole: return r.avatarKey;
    // A group takes its initial from its title, another row from the username, which can differ
    // from the title it shows.
    case AvatarInitialRole: return colorful_avatar::initialFor(r.isGroup ? r.title : r.username);
    case AvatarBackgroundRole: return colorful_avatar::schemeFor(r.avatarKey).background;
    case AvatarForegroundRole: return colorful_avatar::schemeFor(r.avatarKey).foreground;
    case LastMessageStatusRole: return optionalText(r.lastMessageStatus);
    case StatusDotRole: return statusDotFor(r);
    case SelectedRole: return r.selected;
    case BlockedRole: return r.blocked;
    case MutedRole: return r.muted;
    case UnreadMentionRole: return r.unreadMention;
    case IsGroupRole: return r.isGroup;
    case GroupAvatarUrlRole: return optionalText(r.groupAvatarUrl);
    case NameLoadingRole: return r.nameLoading;
    case DraftRole: return optionalText(r.draft);
    case IsNoteToSelfRole: return r.isNoteToSelf;
    case SenderPrefixRole: return r.isGroup ? r.senderPrefix : QString();
    case SenderPrefixLoadingRole: return r.isGroup && r.senderPrefixLoading;
    // Recognised by the whole preview text, so a tile must carry that constant unaltered; a
    // group's sender has its own field and role.
    case ViewOnceRole: return r.preview == conversation_preview::kViewOncePreview;
    case InteractiveRole: return r.interactive;
    // The three object roles make their object on the first read, so rows the view never asks
    // about cost none. They read as a null object for a row without one.
    case GroupAvatarRole: return QVariant::fromValue<QObject*>(groupAvatarOf(r));
    case UserAvatarRole: return QVariant::fromValue<QObject*>(userAvatarOf(r));
    case RetentionBadgeRole: return QVariant::fromValue<QObject*>(retentionBadgeOf(r.retentionChatId));
    default: return {};
    }
}

// The names by which delegates reach the roles. A new role needs an entry here as well as a case
// in data().
QHash<int, QByteArray> ConversationListModel::roleNames() const {
    return {{Qt::DisplayRole, "display"},
            {ChatIdRole, "chatId"},
            {KindRole, "kind"},
            {ShownRole, "shown"},
            {TitleRole, "title"},
            {PreviewRole, "preview"},
            {TimeTextRole, "timeText"},
            {UnreadCountRole, "unreadCount"},
            {UnreadBadgeRole, "unreadBadge"},
            {UsernameRole, "username"},
            {AvatarKeyRole, "avatarKey"},
            {AvatarInitialRole, "avatarInitial"},
            {AvatarBackgroundRole, "avatarBackground"},
            {AvatarForegroundRole, "avatarForeground"},
            {LastMessageStatusRole, "lastMessageStatus"},
            {StatusDotRole, "statusDot"},
            {SelectedRole, "selected"},
            {BlockedRole, "blocked"},
            {MutedRole, "muted"},
            {UnreadMentionRole, "unreadMention"},
            {IsGroupRole, "isGroup"},
            {GroupAvatarUrlRole, "groupAvatarUrl"},
            {GroupAvatarRole, "groupAvatar"},
            {UserAvatarRole, "userAvatar"},
            {RetentionBadgeRole, "retentionBadge"},
            {NameLoadingRole, "nameLoading"},
            {DraftRole, "draft"},
            {IsNoteToSelfRole, "isNoteToSelf"},
            {RetentionChatIdRole, "retentionChatId"},
            {SenderPrefixRole, "senderPrefix"},
            {SenderPrefixLoadingRole, "senderPrefixLoading"},
            {ViewOnceRole, "viewOnce"},
            {InteractiveRole, "interactive"}};
}

// The hint is tried first, then the place before it, which is where a row stands after one above
// it was taken out: near 5 looks at 5, then 4. Hints outside the list are skipped. A miss falls
// back to a scan from the start; -1 means not listed.
int ConversationListModel::indexOf(const QString& chatId, int near) const {
    for (const int at : {near, near - 1})
        if (at >= 0 && at < int(rows_.size()) && rows_[size_t(at)].chatId == chatId) return at;
    const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ListedRow& r) { return r.chatId == chatId; });
    return it == rows_.end() ? -1 : int(it - rows_.begin());
}

namespace {

bool hasGroupAvatar(const ChatListTileData& r) { return r.isGroup; }
// Groups have a state of their own kind, and a person's avatar cannot be configured without a key,
// so a row whose key is still empty has none.
bool hasUserAvatar(const ChatListTileData& r) { return !r.isGroup && !r.isNoteToSelf && !r.avatarKey.isEmpty(); }

void configureGroupAvatar(GroupAvatarState& state, const ChatListTileData& r) {
    state.configure(r.chatId, r.title, r.groupAvatarUrl, kRowAvatarRadius);
}

// The state of the row, made and configured when first asked for; null for a row without one.
template <typename State, typename Wanted, typename Configure>
State* stateFor(ConversationListModel::AvatarStates<State>& states, const ChatListTileData& r, Wanted wanted,
                Configure configure) {
    // Asked before the lookup, so a row that stopped wanting an avatar gets null even while its
    // old state is still stored.
    if (!wanted(r)) return nullptr;
    auto it = states.find(r.chatId);
    // A state already there is returned as it is. Later changes to the row reach it through
    // syncStates and syncAvatarOf, not through this read.
    if (it == states.end()) {
        // A view may still draw a leaving row's avatar this frame.
        auto later = [](State* state) { state->deleteLater(); };
        // The deleter's type is a plain function pointer, so the lambda must stay without
        // captures.
        it = states.emplace(r.chatId, std::unique_ptr<State, void (*)(State*)>(new State, later)).first;
        configure(*it->second, r);
    }
    return it->second.get();
}

// The states made so far, configured with their rows again; those of rows no longer listed
// (or no longer wanting one) go.
template <typename State, typename Rows, typename Wanted, typename Configure>
void syncStates(ConversationListModel::AvatarStates<State>& states, const Rows& rows, Wanted wanted,
                Configure configure) {
    // With no state made yet there is nothing to update, and the walk over the rows is saved.
    if (states.empty()) return;
    QSet<QString> kept;
    for (const ListedRow& r : rows) {
        const auto it = states.find(r.chatId);
        if (it == states.end()) continue;
        // An unbuilt row keeps its state until it is built and configures it again.
        if (!r.tile) {
            kept.insert(r.chatId);
            continue;
        }
        if (!wanted(*r.tile)) continue;
        kept.insert(r.chatId);
        configure(*it->second, *r.tile);
    }
    // What is left out of the kept set belongs to a chat that is gone or to a built row that no
    // longer wants this avatar; erasing it schedules its deletion.
    std::erase_if(states, [&](const auto& entry) { return !kept.contains(entry.first); });
}

}  // namespace

GroupAvatarState* ConversationListModel::groupAvatarOf(const ChatListTileData& row) const {
    return stateFor(groupAvatars_, row, hasGroupAvatar, configureGroupAvatar);
}

UserAvatarState* ConversationListModel::userAvatarOf(const ChatListTileData& row) const {
    return stateFor(userAvatars_, row, hasUserAvatar,
                    [this](UserAvatarState& state, const ChatListTileData& r) { configureUserAvatar(state, r); });
}

// Builds the row if it has no tile yet, since the avatar is configured from one. Null when the
// chat is not listed or is not a group.
GroupAvatarState* ConversationListModel::groupAvatar(const QString& chatId) const {
    const int at = indexOf(chatId);
    return at < 0 ? nullptr : groupAvatarOf(row(at));
}

UserAvatarState* ConversationListModel::userAvatar(const QString& chatId) const {
    const int at = indexOf(chatId);
    return at < 0 ? nullptr : userAvatarOf(row(at));
}

// The stamp is looked up by avatar key, not by chat id; a key without a stamp is configured with
// none.
void ConversationListModel::configureUserAvatar(UserAvatarState& state, const ChatListTileData& r) const {
    const auto stamp = refreshStamps_.constFind(r.avatarKey);
    state.configure(r.avatarKey, r.username, kRowAvatarRadius,
                    stamp == refreshStamps_.cend() ? std::nullopt : std::optional<QString>(*stamp));
}

// Cached by retention chat id, not by the row's chat id. Null without a maker or an id; a badge
// that was made is owned here and goes through deleteLater, as the avatar states do.
RetentionBadge* ConversationListModel::retentionBadgeOf(const QString& retentionChatId) const {
    if (!retentionBadgeMaker_ || retentionChatId.isEmpty()) return nullptr;
    auto it = retentionBadges_.find(retentionChatId);
    if (it == retentionBadges_.end()) {
        auto later = [](RetentionBadge* badge) { badge->deleteLater(); };
        it = retentionBadges_
                 .emplace(retentionChatId, std::unique_ptr<RetentionBadge, void (*)(RetentionBadge*)>(
                                               retentionBadgeMaker_(retentionChatId), later))
                 .first;
    }
    return it->second.get();
}

// The retention chat id is known for unbuilt rows too, so this builds no tile.
RetentionBadge* ConversationListModel::retentionBadge(const QString& chatId) const {
    const int at = indexOf(chatId);
    return at < 0 ? nullptr : retentionBadgeOf(rows_[size_t(at)].retentionChatId);
}

// Takes the rows as a parameter because setRows calls it with the coming list while rows_ still
// holds the old one. Badges are only dropped here; they take nothing from a tile.
template <typename AllRows>
void ConversationListModel::syncAvatars(const AllRows& rows) {
    if (!retentionBadges_.empty()) {
        QSet<QString> listed;
        for (const ListedRow& r : rows) listed.insert(r.retentionChatId);
        std::erase_if(retentionBadges_, [&](const auto& entry) { return !listed.contains(entry.first); });
    }
    syncStates(groupAvatars_, rows, hasGroupAvatar, configureGroupAvatar);
    syncStates(userAvatars_, rows, hasUserAvatar,
               [this](UserAvatarState& state, const ChatListTileData& r) { configureUserAvatar(state, r); });
}

// The one-row form of syncAvatars: it configures or drops the states this chat already has and
// makes none.
void ConversationListModel::syncAvatarOf(const ChatListTileData& row) const {
    if (const auto g = groupAvatars_.find(row.chatId); g != groupAvatars_.end()) {
        if (hasGroupAvatar(row)) {
            configureGroupAvatar(*g->second, row);
        } else {
            groupAvatars_.erase(g);
        }
    }
    if (const auto u = userAvatars_.find(row.chatId); u != userAvatars_.end()) {
        if (hasUserAvatar(row)) {
            configureUserAvatar(*u->second, row);
        } else {
            userAvatars_.erase(u);
        }
    }
}

// Inserts, moves or updates one chat's row. The target place is counted with the old row still in
// the list: in A B C, placing A at 2 means before C and gives B A C. Passing kNotListed skips the
// search, so the caller must be sure that the chat has no row, or it would stand twice.
void ConversationListModel::placeRow(ChatListTileData tile, int to, int near) {
    ++rowsTouched_;
    // Has to come before the next line, which moves the tile away.
    syncAvatarOf(tile);
    ListedRow row = ListedRow::of(std::move(tile));
    const int from = near == kNotListed ? -1 : indexOf(row.chatId, near);
    if (from < 0) {
        // An insertion may land one past the last row, which appends it; the clamp for a move,
        // further down, stops at the last row.
        to = std::clamp(to, 0, int(rows_.size()));
        beginInsertRows(QModelIndex(), to, to);
        rows_.insert(size_t(to), std::move(row));
        endInsertRows();
        return;
    }
    // Taking the row out shifts the places after it up by one, so a target below it drops by one,
    // as from 2 to 1 in the example.
    if (to > from) --to;
    to = std::clamp(to, 0, int(rows_.size()) - 1);
    if (to != from) {
        // Qt counts the destination before the row is taken out, so a move down names one place
        // more: from 0 to 1 is passed as 2. A move onto its own place would be refused, hence the
        // check above.
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
        rows_.move(size_t(from), size_t(to));
        endMoveRows();
    }
    // After a move this is still the old content. An unchanged row sends no signal; a row that was
    // unbuilt differs from its built form and does.
    if (!(rows_[size_t(to)] == row)) {
        rows_.set(size_t(to), std::move(row));
        Q_EMIT dataChanged(index(to), index(to));
    }
}

// Drops the tiles the predicate picks and keeps the rows. The dataChanged makes a view read the
// row again, and that read builds it anew; rows nobody reads stay unbuilt. The avatar states
// remain until then.
void ConversationListModel::unbuildRows(const std::function<bool(const ChatListTileData&)>& which) {
    // Read in one pass, then changed, as setShown does.
    std::vector<size_t> named;
    size_t i = 0;
    for (auto row = rows_.begin(); row != rows_.end(); ++row, ++i)
        if (row->tile && which(*row->tile)) named.push_back(i);
    // The collected places stay right through the loop, since replacing a row's content neither
    // adds nor removes one.
    for (const size_t at : named) {
        const ListedRow& was = rows_[at];
        ListedRow row{was.chatId, was.retentionChatId, was.shown, nullptr};
        rowsTouched_ += 1;
        rows_.set(at, std::move(row));
        Q_EMIT dataChanged(index(int(at)), index(int(at)));
    }
}

// The avatar states go even when the chat has no row. The badge is dropped before the row, because
// its key is read from that row.
void ConversationListModel::removeChat(const QString& chatId, int near) {
    groupAvatars_.erase(chatId);
    userAvatars_.erase(chatId);
    const int at = indexOf(chatId, near);
    if (at < 0) return;
    ++rowsTouched_;
    retentionBadges_.erase(rows_[size_t(at)].retentionChatId);
    beginRemoveRows(QModelIndex(), at, at);
    rows_.erase(size_t(at));
    endRemoveRows();
}

// The states of built rows are configured again at once, while an unbuilt row picks up its stamp
// when it is built. No row signal is sent, as the change goes to the state objects themselves.
void ConversationListModel::setAvatarRefreshStamps(QMap<QString, QString> stamps) {
    if (stamps == refreshStamps_) return;
    refreshStamps_ = std::move(stamps);
    syncAvatars(rows_);
}

// Takes one flag per row, in list order; where the lengths differ, the rows beyond the shorter one
// keep their flags. No dataChanged is sent, so whoever follows the flags must listen to
// shownChanged.
void ConversationListModel::setShown(const std::vector<char>& shown) {
    // Read in one pass, then changed: a change may put new chunks under the reading.
    std::vector<size_t> flipped;
    size_t i = 0;
    for (auto row = rows_.begin(); row != rows_.end() && i < shown.size(); ++row, ++i)
        if (row->shown != bool(shown[i])) flipped.push_back(i);
    for (const size_t at : flipped) {
        ListedRow& row = rows_.edit(at);
        row.shown = bool(shown[at]);
        // A built tile reads the same flag.
        if (row.tile) {
            // The tile is const and may be shared with copies of the row, so a changed copy takes
            // its place instead of an edit.
            auto tile = std::make_shared<ChatListTileData>(*row.tile);
            tile->shown = row.shown;
            row.tile = std::move(tile);
        }
    }
    const bool changed = !flipped.empty();
    // One signal for the whole keystroke: a row's own change would make the drawn rows
    // follow thousands of changes one by one.
    if (changed) Q_EMIT shownChanged();
}

// Turns the current list into the next one with removals, moves and insertions matched by chat id,
// so that a view can keep the delegates of rows that stay. The avatar states are brought up to
// date first, so a view reading during the signals below finds them configured.
void ConversationListModel::setRows(std::vector<ListedRow> next) {
    syncAvatars(next);
    // Past this check an empty current list means that the next one has rows, so the first fill
    // below never announces an empty range.
    if (rows_.empty() && next.empty()) return;
    rowsTouched_ += qint64(next.size());
    QSet<QString> nextIds;
    nextIds.reserve(qsizetype(next.size()));
    for (const auto& r : next) nextIds.insert(r.chatId);
    // Fewer distinct ids than rows means a repeated id: a, b, a gives 2 ids for 3 rows.
    if (qsizetype(next.size()) != nextIds.size()) {
        // Two rows of one id cannot be followed row by row.
        beginResetModel();
        rows_ = Rows(std::move(next));
        endResetModel();
        return;
    }
    if (rows_.empty()) {
        // The first fill is one insertion of every row, not one a row.
        beginInsertRows(QModelIndex(), 0, int(next.size()) - 1);
        rows_ = Rows(std::move(next));
        endInsertRows();
        return;
    }

    // Rows that left, in runs from the end so the indexes before them stay put.
    for (int i = int(rows_.size()) - 1; i >= 0;) {
        // With a b c d e becoming a e, the scan keeps e, finds d leaving, extends the run back to
        // b and announces 1 to 3 as one removal.
        if (nextIds.contains(rows_[size_t(i)].chatId)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !nextIds.contains(rows_[size_t(first - 1)].chatId)) --first;
        beginRemoveRows(QModelIndex(), first, i);
        for (int at = i; at >= first; --at) rows_.erase(size_t(at));
        endRemoveRows();
        i = first - 1;
    }

    // Then, place by place: a row already there stays, one further down moves up, a new
    // one is inserted.
    for (int i = 0; i < int(next.size()); ++i) {
        // The places before i already match the next list, so the steps below look only at i and
        // further down.
        const QString& id = next[size_t(i)].chatId;
        // The row here went further down (a chat that lost its pin) and the next one is the
        // one wanted here: that one row moves to its new place, not every row it passed.
        if (i + 1 < int(rows_.size()) && rows_[size_t(i + 1)].chatId == id) {
            // With a b c becoming b c a, b stands right behind a, so a is sent to place 2 in one
            // move; without this step b and c would each move up.
            const QString leaving = rows_[size_t(i)].chatId;
            int to = i + 1;
            while (to < int(next.size()) && next[size_t(to)].chatId != leaving) ++to;
            // New rows may not be inserted yet, so the wanted place can lie past the end. With a b
            // becoming b n m a, a wants place 3 but goes to 1, and inserting n and m before it
            // brings it to 3.
            to = std::min(to, int(rows_.size()) - 1);
            if (to > i) {
                beginMoveRows(QModelIndex(), i, i, QModelIndex(), to + 1);
                rows_.move(size_t(i), size_t(to));
                endMoveRows();
            }
        }
        // Also reached by a row that the step above has just brought here. Its content is
        // replaced, and signalled, only if it differs.
        if (i < int(rows_.size()) && rows_[size_t(i)].chatId == id) {
            if (!(rows_[size_t(i)] == next[size_t(i)])) {
                rows_.set(size_t(i), next[size_t(i)]);
                Q_EMIT dataChanged(index(i), index(i));
            }
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < int(rows_.size()); ++j) {
            if (rows_[size_t(j)].chatId == id) {
                from = j;
                break;
            }
        }
        if (from >= 0) {
            // For a move up the destination is the plain target place, without the extra one a
            // move down needs.
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
            rows_.move(size_t(from), size_t(i));
            endMoveRows();
            if (!(rows_[size_t(i)] == next[size_t(i)])) {
                rows_.set(size_t(i), next[size_t(i)]);
                Q_EMIT dataChanged(index(i), index(i));
            }
        } else {
            beginInsertRows(QModelIndex(), i, i);
            rows_.insert(size_t(i), next[size_t(i)]);
            endInsertRows();
        }
    }
}

}  // namespace velm::app
