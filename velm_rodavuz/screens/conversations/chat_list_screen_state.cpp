/*
 * Keeps the rows of the conversation list in step with the chat stream and turns taps on them into
 * navigation, menus and sheets. A stream update or a queued user change ends in updateRows, which
 * first tries to patch the model in place and otherwise lists every chat again, leaving rows
 * unbuilt until the view reads them. Built tiles are cached with the users and search keys they
 * were made from, so a change to one peer or to the query costs little. Changes to the filter, the
 * selection or the open menu go through rebuildRows, because built tiles already contain them.
 */
#include "velm_rodavuz/screens/conversations/chat_list_screen_state.h"

#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/utils/search_case_fold.h"
#include "core/async.h"
#include "velm_rodavuz/screens/chat/block_user_dialog.h"
#include "velm_rodavuz/screens/chat/report_dialog.h"
#include "velm_rodavuz/screens/conversations/avatar_sheet_wiring.h"
#include "velm_rodavuz/screens/conversations/chat_list_person_actions.h"
#include "velm_rodavuz/screens/conversations/shown_conversation_rows.h"
#include "velm_rodavuz/screens/contacts/chat_opener.h"
#include "velm_rodavuz/screens/conversations/sticker_gif_warmup.h"
#include "velm_rodavuz/screens/home/group_sections.h"
#include "velm_rodavuz/screens/home/contacts_attention.h"
#include "velm_rodavuz/services/avatar_sync_service.h"
#include "velm_rodavuz/services/navigator.h"
#include "velm_rodavuz/services/responsive_navigation.h"
#include "velm_rodavuz/services/snack_bar_host.h"
#include "velm_rodavuz/screens/chat/bubbles/link_tap.h"
#include "velm_rodavuz/utils/app_invite.h"
#include "velm_rodavuz/utils/first_frame_watch.h"
#include "velm_rodavuz/utils/logger.h"
#include "velm_rodavuz/widgets/colorful_avatar.h"
#include "velm_rodavuz/widgets/retention_marks.h"

#include <QQuickWindow>

#include <algorithm>

namespace velm::app {

namespace {

// The default answer to who is signed in. Without a session it is nullopt rather than an error, so
// the list can still be worked out, just without a notes row.
std::optional<QString> sessionAccount() {
    auto session = chat::ChatSession::current();
    if (!session) return std::nullopt;
    return session->account().owner();
}

}  // namespace

// The order of the steps matters: the default sources are filled in first because the person
// actions copy currentUserId, the person actions come before the avatar sheet's actions, which are
// handed them, and the model gets its row builder before the first rebuildRows fills it.
ChatListScreenState::ChatListScreenState(core::ProviderScope& scope, Navigator& navigator, ChatListScreenConfig config,
                                         ChatListSources sources, QObject* parent)
    : QObject(parent), scope_(scope), navigator_(navigator), config_(std::move(config)), sources_(std::move(sources)) {
    // A function the caller supplied is kept; only the empty ones get a default that asks the
    // running session or service.
    if (!sources_.currentUserId) sources_.currentUserId = sessionAccount;
    if (!sources_.isChatMutedNow)
        sources_.isChatMutedNow = [](const QString& chatId) { return chat::DatabaseService::instance().isChatMutedNow(chatId); };
    if (!sources_.setChatMuted)
        sources_.setChatMuted = [](const QString& chatId, bool muted, std::optional<core::DateTime> until) {
            chat::DatabaseService::instance().setChatMuted(chatId, muted, until);
        };
    withDefaultActions();
    if (!sources_.hideNoteToSelf) {
        // The settings page's switch: the list follows it at once.
        hideNotes_ = scope_.listen(hideNoteToSelfProvider);
        hideNotes_.onChange([this]() { rebuildRows(); });
        sources_.hideNoteToSelf = [this]() { return hideNotes_.value()->state(); };
    }
    if (!sources_.launch) sources_.launch = launchWithDesktop;
    if (!sources_.avatarCursorSync)
        sources_.avatarCursorSync = [] {
            core::start(AvatarSyncService::instance().cursorSync(), QStringLiteral("avatar cursor sync"));
        };
    if (!config_.isDesktop) attention_ = new ContactsAttention(this);
    if (SnackBarHost* snacks = sources_.snackBars ? sources_.snackBars() : nullptr) {
        ChatListPersonActions::Sources person;
        person.sendText = sources_.sendText;
        person.signedInUserId = sources_.currentUserId;
        personActions_ = new ChatListPersonActions(scope_, *snacks, std::move(person), this);
    }
    // A chat opened from the sheet takes the same way as a tapped row, with the notes and blocked
    // flags off.
    avatarSheet_ = std::make_unique<ChatAvatarActionsSheet>(
        scope_, [this](const ChatToOpen& chat) { openConversation(chat, false, false); });
    avatarSheet_->setActions(avatarSheetActions());
    ChatListMessageSearch::Sources search;
    search.search = sources_.searchMessages ? sources_.searchMessages : [](QString text) {
        return chat::DatabaseService::instance().searchMessages(std::move(text));
    };
    // A missing session throws here, while an unknown id gives nullopt. The two cases stay apart,
    // so having no database to ask is not mistaken for a user that does not exist.
    search.user = [](const QString& id) -> std::optional<chat::User> {
        auto session = chat::ChatSession::current();
        if (!session) throw std::runtime_error("no chat session");
        return session->db().getUserById(id);
    };
    search.chat = [](const QString& id) -> std::optional<chat::Chat> {
        auto session = chat::ChatSession::current();
        if (!session) throw std::runtime_error("no chat session");
        return session->db().getChatById(id);
    };
    messageSearch_ = std::make_unique<ChatListMessageSearch>(std::move(search));
    connect(messageSearch_.get(), &ChatListMessageSearch::changed, this, &ChatListScreenState::messageSectionChanged);
    // A friend's new or removed picture redraws the row's disc.
    avatarStamps_ = scope_.listen(chat::avatarRefreshProvider);
    avatarStamps_.onChange([this]() { model_.setAvatarRefreshStamps(avatarStamps_.value()->state()); });
    // The handler above covers later changes; the stamps that exist already are handed over once
    // here.
    model_.setAvatarRefreshStamps(avatarStamps_.value()->state());
    bubblePreset_ = scope_.listen(outgoingBubblePresetNotifierProvider);
    bubblePreset_.onChange([this]() { Q_EMIT seenDotColorChanged(); });
    // Each drawn row's avatar carries the auto-delete rule that covers its chat, live.
    model_.setRetentionBadgeMaker([this](const QString& chatId) {
        auto* badge = new RetentionBadge(scope_, false);
        badge->setChatId(chatId);
        return badge;
    });
    shownRows_ = new ShownConversationRows(model_, this);
    // A row is built when the view first reads it: a long list builds the rows it draws.
    model_.setRowBuilder([this](int at, const QString& chatId) { return buildDrawnRow(at, chatId); });
    subscribeChats();
    // This must follow subscribeChats, since the rows are worked out from the value that chats_
    // holds.
    rebuildRows();
    // The rows' relative times ("5m ago") move on with the clock.
    screen_.keep(core::clock().startTimer(kTimeRefreshMs, true, [this]() { refreshTimes(); }));
}

QObject* ChatListScreenState::contactsAttention() const { return attention_; }
QObject* ChatListScreenState::personActionsObject() const { return personActions_; }
QObject* ChatListScreenState::shownRowsObject() const { return shownRows_; }

// The repeating time refresh was given to screen_ and its callback captures this object, so the
// holder is closed before the members go.
ChatListScreenState::~ChatListScreenState() { screen_.close(); }

// Runs its work once, however often it is called. The watch is released with deleteLater because
// this is called from the watch's own callback, and deleting it at once would destroy it while it
// is still running.
void ChatListScreenState::firstFrameDrawn() {
    if (firstFrameDrawn_) return;
    firstFrameDrawn_ = true;
    if (firstFrameWatch_) firstFrameWatch_->deleteLater();
    firstFrameWatch_ = nullptr;
    sources_.avatarCursorSync();
}

// Does nothing for null or for an object that is not a QQuickWindow, and nothing once a watch
// exists or the first frame was drawn, so it may be called again for the same window.
void ChatListScreenState::watchFirstFrame(QObject* window) {
    auto* quickWindow = qobject_cast<QQuickWindow*>(window);
    if (!quickWindow || firstFrameDrawn_ || firstFrameWatch_) return;
    // The start bench (bench/signed_in_start.sh) times the program up to the swap this line names.
    firstFrameWatch_ = new FirstFrameWatch(
        *quickWindow,
        [this] {
            return QStringLiteral("CHAT LIST: first frame drawn with ") + QString::number(model_.rowCount()) +
                   QStringLiteral(" rows");
        },
        [this] { firstFrameDrawn(); }, this);
}

std::optional<QString> ChatListScreenState::currentUserId() const { return sources_.currentUserId(); }

// The handler calls updateRows and not rebuildRows: tiles built before the update stay in the
// cache, and those whose chat did not change are used again.
void ChatListScreenState::subscribeChats() {
    chats_ = scope_.listen(chat::chatsStreamProvider);
    chats_.onChange([this]() {
        Logger::info(QStringLiteral("🔄 CHAT LIST: Building chat list (stream update)"));
        const auto v = chats_.value();
        if (v.hasValue())
            Logger::info(QStringLiteral("✅ CHAT LIST: Received ") + QString::number(v.value().rows->size()) +
                         QStringLiteral(" chats from stream"));
        updateRows();
    });
}

bool ChatListScreenState::loading() const { return chats_.value().isLoading(); }
bool ChatListScreenState::hasError() const { return chats_.value().hasError(); }
QString ChatListScreenState::errorText() const {
    const auto v = chats_.value();
    return v.hasError() ? v.error() : QString();
}

// Gives the same pointer back when there is nothing to move or remove: no list, no notes chat
// (notesAt below 0), or notes already first and not hidden. Otherwise it works on a copy, so the
// stream's list keeps its order. With five rows and notesAt 3, the order becomes 3, 0, 1, 2, 4, or
// 0, 1, 2, 4 when the notes are hidden.
chat::ChatRows ChatListScreenState::withNoteToSelfFirst(const chat::ChatRows& chats, qsizetype notesAt,
                                                        bool hideNoteToSelf) {
    if (!chats || notesAt < 0 || (notesAt == 0 && !hideNoteToSelf)) return chats;
    // The rows stay shared with the stream's list, and so do the chunks the move leaves alone.
    auto order = std::make_shared<core::SharedRows<chat::Chat>>(*chats);
    if (hideNoteToSelf) {
        order->erase(size_t(notesAt));
    } else {
        order->move(size_t(notesAt), 0);
    }
    return order;
}

// The list as the screen shows it, before filter and query. The result is remembered in
// displayed_, so the many callers in this class can ask repeatedly without another scan or copy.
// It never returns null: without a value it is an empty list.
chat::ChatRows ChatListScreenState::displayedChats() const {
    const auto v = chats_.value();
    if (!v.hasValue() || !v.value().rows) return core::emptySharedRows<chat::Chat>();
    const chat::ChatListUpdate& update = v.value();
    const chat::ChatRows& list = update.rows;
    const std::optional<QString> userId = currentUserId();
    const bool hide = sources_.hideNoteToSelf();
    // The lists are compared by pointer, not by content. displayed_ holds on to the list it came
    // from, so that address cannot be reused by a newer list and match by mistake.
    if (displayed_.from == list && displayed_.userId == userId && displayed_.hide == hide) return displayed_.chats;
    qsizetype notesAt = -1;
    if (userId) {
        // The notes chat's place can be carried over without a scan only if this update starts
        // from the remembered list, tells its moves and does not touch the notes chat itself. In
        // that case a missing notes chat is also still missing, so -1 stays -1.
        const bool follows = displayed_.userId == userId && update.changesFrom(displayed_.from) &&
                             update.change.movesTold() && !update.change.keys.contains(*userId);
        if (follows) {
            notesAt = displayed_.notesAt < 0 ? -1 : update.change.placeAfter(displayed_.notesAt);
        } else {
            const auto it = std::find_if(list->begin(), list->end(), [&](const chat::Chat& c) { return c.id == *userId; });
            notesAt = it == list->end() ? -1 : it - list->begin();
        }
    }
    displayed_ = {list, userId, hide, notesAt, withNoteToSelfFirst(list, notesAt, hide)};
    return displayed_.chats;
}

// The cheap part of the pending row's test, without looking at any chat. applyChangedChats relies
// on it alone: when it is false, no pending row can be due whatever the list holds.
bool ChatListScreenState::mayShowPendingChatRow() const {
    if (!config_.isDesktop || !searchQuery_.isEmpty()) return false;
    if (!config_.selectedChatId || !config_.selectedChatId->startsWith(QLatin1String("contact_"))) return false;
    return config_.pendingContactName && config_.pendingContactId;
}

// The pending row gives way as soon as the list holds a real chat with that contact, found by the
// chat's own id or by its participant. Otherwise the same person would stand in the list twice.
bool ChatListScreenState::hasPendingChatRow(const core::SharedRows<chat::Chat>& chats) const {
    if (!mayShowPendingChatRow()) return false;
    const QString& contact = *config_.pendingContactId;
    return std::none_of(chats.begin(), chats.end(),
                        [&](const chat::Chat& c) { return c.id == contact || c.participantId == contact; });
}

// A stream without a value yet counts as empty, so callers that must not act during loading have
// to ask loading() as well. An error does not count as empty, and neither does a list whose only
// row is the pending contact. The filter is not looked at here; noMatchText answers for that.
bool ChatListScreenState::isShowingEmptyState() const {
    if (!searchQuery_.isEmpty()) return false;
    const auto v = chats_.value();
    if (v.hasError()) return false;
    if (!v.hasValue()) return true;
    const chat::ChatRows shown = displayedChats();
    if (hasPendingChatRow(*shown)) return false;
    return shown->empty();
}

// Has text only when there are chats, no query is set and the filter lets none of them through. An
// empty list gives no text here, since the empty state speaks for it.
QString ChatListScreenState::noMatchText() const {
    if (!searchQuery_.isEmpty()) return QString();
    const chat::ChatRows shown = displayedChats();
    if (shown->empty()) return QString();
    if (std::any_of(shown->begin(), shown->end(), [&](const chat::Chat& c) { return matchesConversationFilter(c, filter_); }))
        return QString();
    const QString kind = filter_ == ConversationFilter::direct   ? QStringLiteral("direct chats")
                         : filter_ == ConversationFilter::groups ? QStringLiteral("groups")
                                                                 : QStringLiteral("conversations");
    return QStringLiteral("No ") + kind + QStringLiteral(" to show");
}

// Waits for both the chats and the friends, because startPanelText depends on the friend count and
// would offer the wrong step if read too early. A missing friendshipLoaded source counts as not
// loaded.
bool ChatListScreenState::startPanelVisible() const {
    return isShowingEmptyState() && !loading() && sources_.friendshipLoaded && sources_.friendshipLoaded();
}

QString ChatListScreenState::startPanelText() const {
    const int friends = sources_.friendCount ? sources_.friendCount() : 0;
    return friends > 0 ? QStringLiteral("Start a chat") : QStringLiteral("Add a contact");
}

// Shown whenever the list has something in it. On the empty state it appears only when the friends
// are loaded and there is at least one; with none, the start panel alone offers the next step.
bool ChatListScreenState::fabVisible() const {
    if (!isShowingEmptyState()) return true;
    const bool loaded = sources_.friendshipLoaded && sources_.friendshipLoaded();
    const int friends = sources_.friendCount ? sources_.friendCount() : 0;
    return loaded && friends > 0;
}

// Reading a user also subscribes to it: the first read of an id adds a listener to users_, and
// later reads use that one. The listener queues an update when the user changes, so a tile built
// from a user that was still loading is made again once the user arrives.
ObservedUser ChatListScreenState::observeUser(const QString& userId) {
    auto it = users_.find(userId);
    if (it == users_.end()) {
        it = users_.emplace(userId, scope_.listen(chat::userProvider(userId))).first;
        it->second.onChange([this, userId]() { queueUserUpdate(userId); });
    }
    const auto v = it->second.value();
    if (v.isLoading()) return ObservedUser::loading();
    if (v.hasError()) return ObservedUser::failed();
    return ObservedUser::of(v.value());
}

// The set must name each user that a kept tile or the query's index still depends on. An id left
// out loses its listener, and changes to that user would no longer reach its row.
void ChatListScreenState::dropUnusedUserSubscriptions(const QSet<QString>& used) {
    for (auto it = users_.begin(); it != users_.end();) {
        if (used.contains(it->first))
            ++it;
        else
            it = users_.erase(it);
    }
}

// Collects the ids and sets a single zero-delay timer. If 50 peers land before it fires,
// changedUsers_ holds 50 ids and updateRows runs once.
void ChatListScreenState::queueUserUpdate(const QString& userId) {
    changedUsers_.insert(userId);
    // Many reads land together at start: one update for all of them.
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    rebuildTimer_ = core::clock().singleShot(0, [this]() {
        // Cleared before the update, so that a user change reported while updateRows is running
        // can queue another one.
        rebuildQueued_ = false;
        updateRows();
    });
}

// Starts over: tiles, names and pending user changes are dropped, and so is the list the model was
// filled from, which leaves updateRows no earlier state to patch. Use it when something a tile
// contains has changed outside the chat stream, such as the filter, the selection or a draft.
void ChatListScreenState::rebuildRows() {
    built_.clear();
    names_.clear();
    changedUsers_.clear();
    rowsFrom_.reset();
    updateRows();
}

// Drops the tiles but not the list or the names index, so the view builds again just the rows it
// reads, with a fresh time.
void ChatListScreenState::refreshTimes() {
    // The shown flags stand: a time is neither filtered nor searched.
    built_.clear();
    // The pending contact's row is left built because buildDrawnRow could not make it again: that
    // looks the id up among the chats, where this contact is not listed.
    model_.unbuildRows([](const ChatListTileData& row) { return row.kind != ConversationRowKind::pendingContact; });
}

// The short way for user changes: drops the tiles that read a changed user and lets the view build
// them again. It returns false, having touched nothing, unless the list is the very one the model
// was filled from; updateRows then tries the next way. On true the changed ids are used up.
bool ChatListScreenState::applyChangedUsers(const chat::ChatListUpdate& update) {
    // Only built rows read users, but a query's shown flags read them too.
    if (changedUsers_.isEmpty() || !searchQuery_.isEmpty() || !rowsFrom_ || update.rows != rowsFrom_) return false;
    QSet<QString> stale;
    for (auto it = built_.begin(); it != built_.end();) {
        const bool reads = std::any_of(it->users.cbegin(), it->users.cend(),
                                       [this](const QString& id) { return changedUsers_.contains(id); });
        if (reads) stale.insert(it.key());
        it = reads ? built_.erase(it) : std::next(it);
    }
    changedUsers_.clear();
    if (!stale.isEmpty())
        model_.unbuildRows([&stale](const ChatListTileData& row) { return stale.contains(row.chatId); });
    return true;
}

// One context serves a whole pass, so the rows built with it measure their relative times from the
// same moment. Its user function is observeUser, which means that building a row also subscribes
// to the people it reads.
RowContext ChatListScreenState::rowContext() {
    RowContext context;
    context.currentUserId = currentUserId();
    context.now = core::DateTime::now();
    context.searchQuery = searchQuery_;
    context.filter = filter_;
    context.splitView = config_.isDesktop;
    context.selectedChatId = config_.selectedChatId;
    context.optionsChatId = optionsChatId_;
    context.user = [this](const QString& id) { return observeUser(id); };
    context.draftFor = sources_.draftFor;
    context.hasUnreadMention = sources_.hasUnreadMention;
    context.isUserBlocked = sources_.isUserBlocked;
    context.isMessagesBlocked = sources_.isMessagesBlocked;
    return context;
}

// Builds a tile and caches it with the chat it came from, the users it read and its search keys;
// an older entry for the same chat is replaced. The returned reference points into built_, so copy
// what you need from it before the next row is built or removed. The shown flag is left to the
// caller.
const ChatListScreenState::BuiltRow& ChatListScreenState::buildRow(const SharedChat& shared, const RowContext& context) {
    const chat::Chat& c = *shared;
    BuiltRow row{shared, {}, usersReadByRow(c, context.currentUserId), searchKeysFor(c, context)};
    row.row = buildConversationRow(c, context);
    ++rowsBuilt_;
    // The row read its peer as the list follows them: the query's index agrees with it.
    if (!searchQuery_.isEmpty()) names_.put(shared, row.keys, true);
    // Moved in: a built row holds its tile and its keys, too much to copy 10,000 times.
    return *built_.emplace(c.id, std::move(row));
}

// The model calls this when the view first reads an unbuilt row. The tile is cached in built_, so
// a later updateRows finds it and keeps it. A chat that is no longer in the list gives nullopt.
std::optional<ChatListTileData> ChatListScreenState::buildDrawnRow(int at, const QString& chatId) {
    const chat::ChatRows chats = displayedChats();
    const core::SharedRows<chat::Chat>& list = *chats;
    const ConversationListModel::Rows& rows = model_.rows();
    const bool pending = !rows.empty() && rows[0].kind() == ConversationRowKind::pendingContact;
    // The pending contact's row stands in the model but not in the list, so it shifts the others
    // by one: with it, model row 3 is list row 2. The id is checked below before this place is
    // trusted, and a mismatch falls back to a search.
    qsizetype i = at - (pending ? 1 : 0);
    // The model stands in the list's order; while a change is being applied it may not yet.
    if (i < 0 || i >= qsizetype(list.size()) || list[size_t(i)].id != chatId) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const chat::Chat& c) { return c.id == chatId; });
        if (it == list.end()) return std::nullopt;
        i = it - list.begin();
    }
    const BuiltRow& built = buildRow(list.row(size_t(i)), rowContext());
    // buildRow has counted this row among those built during an update. It was built on a read, so
    // the count moves to the other counter.
    --rowsBuilt_;
    ++rowsBuiltOnRead_;
    ChatListTileData row = built.row;
    // The flag is worked out from the present filter and query and set on the copy, while the
    // cached tile keeps no answer of its own.
    row.shown = passes(built);
    return row;
}

ListedRow ChatListScreenState::unbuiltRow(const chat::Chat& c) const { return ListedRow::unbuilt(c.id, passesUnbuilt(c)); }

// The counterpart of passes for a chat without a tile. It has no search keys to look at, so the
// query is asked of the names index, which fillNames must have filled first. The two have to
// agree, or a row would appear or vanish just by being built.
bool ChatListScreenState::passesUnbuilt(const chat::Chat& c) const {
    return matchesConversationFilter(c, filter_) && (searchQuery_.isEmpty() || names_.matches(c, searchQuery_));
}

// Without a query the index is not needed and nothing is read. The index gets the session's
// database, or null without a session, along with a test for users that already have a listener
// and observeUser to follow one.
void ChatListScreenState::fillNames(const core::SharedRows<chat::Chat>& chats) {
    if (searchQuery_.isEmpty()) return;
    const auto session = chat::ChatSession::current();
    names_.fill(
        chats, currentUserId(), session ? &session->db() : nullptr,
        [this](const QString& id) { return users_.find(id) != users_.end(); },
        [this](const QString& id) { return observeUser(id); });
}

// The short way for a stream update: only the chats it names are removed, built or moved. It needs
// an update that starts from the list the model was filled from and tells its moves, and no user
// changes waiting. It may return false after some rows have already moved; that is allowed because
// updateRows then sets the whole model again.
bool ChatListScreenState::applyChangedChats(const chat::ChatListUpdate& update) {
    if (!update.changesFrom(rowsFrom_) || !changedUsers_.isEmpty() || !update.change.movesTold()) return false;
    const std::optional<QString> userId = currentUserId();
    const QStringList& ids = update.change.keys;
    // The notes row and the pending contact's row stand outside the list's order: a change
    // that may touch them takes the whole way.
    if (userId && ids.contains(*userId)) return false;
    if (mayShowPendingChatRow()) return false;
    const core::SharedRows<chat::Chat>& list = *update.rows;
    // Not among the changed rows: the notes chat is listed now when its row stands first.
    const bool notesShownFirst = userId && !sources_.hideNoteToSelf() && !model_.rows().empty() &&
                                 model_.rows()[0].chatId == *userId;
    // The lead turns a place in the list into a likely place in the model. It is a starting point
    // for the model's search, not an exact index.
    const int lead = notesShownFirst ? 1 : 0;
    // The model holds the list's rows in its order after the notes row (first, or left out):
    // a row of the list stands at its place plus the lead, or one up when the notes row
    // stood before it; the model looks there first.
    std::vector<std::pair<qsizetype, qsizetype>> placed;  // the row's new place, its key's index
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const qsizetype at = update.change.placeOfKey(i);
        // No place in the new list means that the chat has left it, so its tile and its row go.
        if (at < 0) {
            built_.remove(ids[i]);
            model_.removeChat(ids[i], int(update.change.moves[i].from) + lead);
        } else {
            placed.emplace_back(at, i);
        }
    }
    // In list order, so the row before each one already stands where it belongs.
    std::sort(placed.begin(), placed.end());
    const RowContext context = rowContext();
    // Each row is put right after the chat before it in the list. Take the list A, notes, D, B
    // with D new and the model notes, A, B: D is at 2, the row before is the notes chat, so A is
    // used instead; A is at model row 1, and D goes to row 2.
    for (const auto& [at, key] : placed) {
        const BuiltRow& built = buildRow(list.row(size_t(at)), context);
        ++rowsVisited_;
        ChatListTileData row = built.row;
        row.shown = passes(built);
        qsizetype before = at - 1;
        // The notes chat cannot serve as the neighbour: in the model it stands first or is hidden,
        // not at its place in the list.
        if (before >= 0 && userId && list[size_t(before)].id == *userId) --before;
        // With no chat before it, the row goes to the top, below the notes row if that is shown.
        int to = lead;
        if (before >= 0) {
            const int shownBefore = model_.indexOf(list[size_t(before)].id, int(before) + lead);
            // The neighbour should have a row by now. If it has none, the model does not match the
            // list and placing by neighbours would go wrong, so the whole way is taken.
            if (shownBefore < 0) return false;
            to = shownBefore + 1;
        }
        // A chat the list did not hold has no row in the model to look for.
        const qsizetype from = update.change.moves[key].from;
        model_.placeRow(std::move(row), to, from < 0 ? ConversationListModel::kNotListed : int(from) + lead);
    }
    // Noted only after all the rows are placed, so that the next update is applied to a model that
    // really matches this list.
    rowsFrom_ = update.rows;
    return true;
}

// Both short ways are tried first, users before chats. Each refuses unless the model's state fits
// it exactly, and then the rows are listed anew from here on. listChanged is sent in either case.
void ChatListScreenState::updateRows() {
    const auto value = chats_.value();
    if (value.hasValue() && (applyChangedUsers(value.value()) || applyChangedChats(value.value()))) {
        Q_EMIT listChanged();
        return;
    }
    // Without a value this is null and displayedChats is empty, so the model ends up with no rows.
    rowsFrom_ = value.hasValue() ? value.value().rows : chat::ChatRows();
    const chat::ChatRows chats = displayedChats();
    // The users' changes were not applied by a short way, so the tiles that read them go now. The
    // index must forget them before fillNames runs, or the query would go on matching their old
    // names.
    if (!changedUsers_.isEmpty()) {
        for (auto it = built_.begin(); it != built_.end();) {
            const bool stale = std::any_of(it->users.cbegin(), it->users.cend(),
                                           [this](const QString& id) { return changedUsers_.contains(id); });
            it = stale ? built_.erase(it) : std::next(it);
        }
        names_.forgetUsers(changedUsers_);
        changedUsers_.clear();
    }
    // The view builds the rows it draws; a query matches the others by the names index.
    fillNames(*chats);

    std::vector<ListedRow> rows;
    rows.reserve(chats->size() + 1);
    // It is added before the chats because buildDrawnRow and its index shift expect the pending
    // row at the top. It is built at once, since it has no chat to be built from later.
    if (hasPendingChatRow(*chats))
        rows.push_back(ListedRow::of(
            buildPendingContactRow(config_.pendingContactName, *config_.pendingContactId, currentUserId())));
    QSet<QString> used;
    qsizetype listedBuilt = 0;
    for (const SharedChat& shared : chats->pointers()) {
        ++rowsVisited_;
        // A cached tile counts only if it was built from this version of the chat; otherwise it is
        // dropped and the row goes in unbuilt.
        auto found = built_.constFind(shared->id);
        if (found != built_.cend() && !builtFrom(*found, shared)) {
            built_.erase(found);
            found = built_.cend();
        }
        if (found == built_.cend()) {
            rows.push_back(unbuiltRow(*shared));
            continue;
        }
        const BuiltRow& built = *found;
        ++listedBuilt;
        // Only listed rows with a kept tile add their users here. An unbuilt row subscribes to its
        // own when the view reads it.
        for (const QString& id : std::as_const(built.users)) used.insert(id);
        ChatListTileData tile = built.row;
        // A row kept from before was built under an older query.
        tile.shown = passes(built);
        rows.push_back(ListedRow::of(std::move(tile)));
    }
    // The rows of chats that left the list go.
    if (built_.size() > listedBuilt) {
        QSet<QString> listed;
        listed.reserve(qsizetype(chats->size()));
        for (const chat::Chat& c : *chats) listed.insert(c.id);
        built_.removeIf([&listed](const auto& entry) { return !listed.contains(entry.key()); });
    }
    // A query's index follows the peers not stored yet until they are.
    if (!searchQuery_.isEmpty()) names_.addFollowedTo(used);
    // This has to wait until the used set is complete, with the index's users added, because every
    // other listener is ended here.
    dropUnusedUserSubscriptions(used);
    model_.setRows(std::move(rows));
    Q_EMIT listChanged();
}

// Works on two levels. Each change of the text reaches the message search and its highlight, but
// the rows react only when the folded query differs, since two texts can fold to the same query.
void ChatListScreenState::setSearchText(const QString& text) {
    if (text == searchText_) return;
    const QString query = chat::foldCaseForSearch(text);
    searchText_ = text;
    messageSearch_->setHighlight(text);
    messageSearch_->onSearchChanged(text.trimmed());
    Q_EMIT messageSectionChanged();
    if (query == searchQuery_) return;
    searchQuery_ = query;
    // Without a query nothing reads the names: they are read again for the next one.
    if (searchQuery_.isEmpty()) names_.clear();
    Q_EMIT searchChanged();
    // A new query normally just switches rows on or off. Where the model does not match the list
    // row by row, everything is built again.
    if (!applyQueryToRows()) rebuildRows();
}

bool ChatListScreenState::passes(const BuiltRow& built) const {
    return matchesConversationFilter(*built.chat, filter_) && matchesSearchKeys(built.keys, searchQuery_);
}

// Keeps the rows and tiles and sets only their shown flags. For that the model must hold exactly
// the displayed chats in the same order. If a query is typed while the pending row is shown above
// 5 chats, the model has 6 rows against 5, so this returns false and the rebuild removes that row.
bool ChatListScreenState::applyQueryToRows() {
    const chat::ChatRows chats = displayedChats();
    const ConversationListModel::Rows& rows = model_.rows();
    if (rows.size() != chats->size() || hasPendingChatRow(*chats)) return false;
    fillNames(*chats);
    std::vector<char> shown;
    shown.reserve(rows.size());
    auto chat = chats->begin();
    for (const ListedRow& row : rows) {
        const chat::Chat& c = *chat++;
        if (row.chatId != c.id) return false;
        const auto built = built_.constFind(row.chatId);
        // The model has a tile here but the cache has no search keys for it, so the query cannot
        // be tested against what the row shows.
        if (built == built_.cend() && row.built()) return false;
        shown.push_back(built == built_.cend() ? passesUnbuilt(c) : passes(*built));
    }
    model_.setShown(shown);
    Q_EMIT listChanged();
    return true;
}

// The message search is reset on its own first, because setSearchText returns at once when the
// text is already empty and would leave kept results standing.
void ChatListScreenState::clearSearch() {
    messageSearch_->reset();
    setSearchText(QString());
}

QColor ChatListScreenState::seenDotColor() const {
    return OutgoingBubblePresets::seenDotColor(bubblePreset_.value()->state());
}

// Hidden without a query even if results are still kept. With one, it is shown while a search is
// running, so it does not wait for the first result.
bool ChatListScreenState::messageSectionVisible() const {
    return !searchQuery_.isEmpty() && (messageSearch_->searching() || !messageSearch_->keptResults().empty());
}

// An index that no longer has a result is ignored. In the split view the owner is told of the
// choice; otherwise the chat page is pushed with the id of the message to scroll to, and the
// search is cleared when that page closes.
void ChatListScreenState::openMessageResult(int index) {
    const std::optional<ChatListMessageSearch::Target> t = messageSearch_->targetAt(index);
    if (!t) return;
    if (config_.isDesktop && config_.onChatSelected) {
        // The split view keeps the search as it is.
        config_.onChatSelected({{"chatId", t->chatId},
                                {"contactName", t->chatName},
                                {"contactId", t->peerId ? QVariant(*t->peerId) : QVariant()},
                                {"isGroup", t->isGroup},
                                {"isNoteToSelf", false}});
        return;
    }
    QVariantMap arguments{{"displayName", t->chatName},
                          {"chatId", t->chatId},
                          {"peerUserId", t->peerId ? QVariant(*t->peerId) : QVariant()},
                          {"groupId", t->isGroup ? QVariant(t->chatId) : QVariant()},
                          {"isGroup", t->isGroup},
                          {"scrollToMessageId", t->messageId},
                          {"initialBlocked", false},
                          {"isNoteToSelf", false}};
    watchReturnFrom(navigator_.push(QStringLiteral("chat"), arguments));
}

// The message search gets the same filter, so both parts of the screen follow one choice. The
// rows' shown flags depend on it, hence the rebuild.
void ChatListScreenState::cycleConversationFilter() {
    filter_ = nextConversationFilter(filter_);
    messageSearch_->setFilter(filter_);
    Q_EMIT filterChanged();
    rebuildRows();
}

void ChatListScreenState::refreshChats() {
    scope_.invalidate(chat::chatsStreamProvider);
    // The invalidation told the listeners; reading again builds a fresh query.
    rebuildRows();
}

void ChatListScreenState::appResumed() {
    Logger::info(QStringLiteral("📱 Chat list resumed - refreshing chats"));
    if (!screen_.alive()) return;
    refreshChats();
}

// The three values are replaced together, and nullopt clears one. The pending row depends on all
// of them, so changing them one by one would pass through mixed states.
void ChatListScreenState::setSelection(std::optional<QString> selectedChatId, std::optional<QString> pendingContactName,
                                       std::optional<QString> pendingContactId) {
    config_.selectedChatId = std::move(selectedChatId);
    config_.pendingContactName = std::move(pendingContactName);
    config_.pendingContactId = std::move(pendingContactId);
    rebuildRows();
}

// The sources are plain functions that cannot report a change. Whoever supplies drafts, mentions
// or blocks calls this when their answers may differ, and the rows ask again.
void ChatListScreenState::sourcesChanged() {
    if (screen_.alive()) rebuildRows();
}

void ChatListScreenState::setOptionsChatId(std::optional<QString> chatId) {
    optionsChatId_ = std::move(chatId);
    rebuildRows();
}

// Copies what the menu needs out of the row, so the open menu does not depend on the row keeping
// its place. Rows that are hidden or not interactive, and indexes outside the model, open nothing.
void ChatListScreenState::showChatOptions(int row) {
    if (row < 0 || row >= int(model_.rows().size())) return;
    const ChatListTileData& r = model_.row(row);
    if (!r.interactive || !r.shown) return;
    ChatOptions options;
    options.chatId = r.chatId;
    options.name = r.openName;
    const std::optional<QString> me = currentUserId();
    options.isNoteToSelf = me && *me == r.chatId;
    if (!options.isNoteToSelf && r.kind == ConversationRowKind::direct && r.openPeerId)
        options.peerId = r.openPeerId;
    else if (!options.isNoteToSelf && r.kind == ConversationRowKind::directUnreadable && r.avatarKey != r.chatId)
        options.peerId = r.avatarKey;
    options.isBlocked = options.peerId && sources_.isUserBlocked && sources_.isUserBlocked(*options.peerId);
    try {
        // A failed read must not keep the menu from opening: the error is logged and isMuted keeps
        // the value it started with.
        options.isMuted = sources_.isChatMutedNow(r.chatId);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("CHAT LIST: mute state unreadable: ") + QString::fromUtf8(e.what()));
    }
    options.avatarInitial = colorful_avatar::initialFor(r.isGroup ? r.title : r.username);
    const auto scheme = colorful_avatar::schemeFor(r.avatarKey);
    options.avatarBackground = scheme.background;
    options.avatarForeground = scheme.foreground;
    options_ = std::move(options);
    Q_EMIT optionsChanged();
    // This rebuilds the rows, after which the reference r may no longer be valid, so the id is
    // taken from options_.
    setOptionsChatId(options_->chatId);
}

// Safe to repeat, as a closed menu returns at once. The rows are rebuilt only while the screen is
// alive, to take the mark off the chat whose menu was open.
void ChatListScreenState::closeChatOptions() {
    if (!options_) return;
    options_.reset();
    Q_EMIT optionsChanged();
    if (screen_.alive()) setOptionsChatId(std::nullopt);
}

QString ChatListScreenState::optionsTitle() const {
    if (!options_) return QString();
    return options_->isNoteToSelf ? QStringLiteral("my notes") : options_->name;
}

// Counts in whole days from one day up and in whole hours below that, rounding down: 28800 gives
// "muted for 8 hours", 86400 "muted for 1 day" and 604800 "muted for 7 days". Zero stands for no
// end and gives plain "muted".
QString ChatListScreenState::mutedSuffix(qint64 seconds) {
    if (seconds <= 0) return QStringLiteral("muted");
    const qint64 days = seconds / 86400;
    if (days == 0) return QStringLiteral("muted for ") + QString::number(seconds / 3600) + QStringLiteral(" hours");
    return QStringLiteral("muted for ") + QString::number(days) + QStringLiteral(" day") +
           (days == 1 ? QString() : QStringLiteral("s"));
}

// Unmuting happens at once. Muting takes a second step: the chat is put in muting_, and muteFor
// finishes the job once a duration is chosen.
void ChatListScreenState::toggleChatMute() {
    if (!options_) return;
    // A copy is needed because closeChatOptions clears options_ on the next line.
    const ChatOptions chosen = *options_;
    closeChatOptions();
    if (!chosen.isMuted) {
        muting_ = chosen;
        Q_EMIT optionsChanged();
        return;
    }
    try {
        sources_.setChatMuted(chosen.chatId, false, std::nullopt);
    } catch (const std::exception& e) {
        // No message: the chat keeps the mute it had.
        Logger::warning(QStringLiteral("CHAT LIST: unmute not stored: ") + QString::fromUtf8(e.what()));
        return;
    }
    refreshChats();
    if (sources_.showSnack)
        sources_.showSnack(QLatin1Char('"') + chosen.name + QStringLiteral("\" unmuted"), kMuteSnackMs);
}

// The second step of muting. A negative number cancels, 0 mutes without an end, and a positive one
// sets the end from now: 28800 is eight hours ahead. muting_ is cleared before anything else, so a
// second call finds nothing to do.
void ChatListScreenState::muteFor(qint64 seconds) {
    if (!muting_) return;
    const ChatOptions chosen = *muting_;
    muting_.reset();
    Q_EMIT optionsChanged();
    if (seconds < 0 || !screen_.alive()) return;
    const std::optional<core::DateTime> until =
        seconds == 0 ? std::nullopt : std::optional<core::DateTime>(core::DateTime::now().addSeconds(seconds));
    // If storing fails, neither the refresh nor the message follows, so the user is not told of a
    // mute that was not kept.
    try {
        sources_.setChatMuted(chosen.chatId, true, until);
    } catch (const std::exception& e) {
        Logger::warning(QStringLiteral("CHAT LIST: mute not stored: ") + QString::fromUtf8(e.what()));
        return;
    }
    refreshChats();
    if (sources_.showSnack)
        sources_.showSnack(QLatin1Char('"') + chosen.name + QStringLiteral("\" ") + mutedSuffix(seconds), kMuteSnackMs);
}

// Starts from the actions the caller supplied and fills in the snack only if it is missing. The
// navigator door captures the navigator itself and not this object, so the sheet's actions can use
// it without going through the screen.
ChatAvatarActionsSheet::Actions ChatListScreenState::avatarSheetActions() {
    ChatAvatarActionsSheet::Actions actions = sources_.avatarActions;
    if (!actions.snack && sources_.showSnack) actions.snack = sources_.showSnack;
    Navigator* navigator = &navigator_;
    avatar_sheet_wiring::Hosts hosts;
    hosts.navigator = [navigator]() -> Navigator& { return *navigator; };
    hosts.scope = &scope_;
    return avatar_sheet_wiring::withProgramDoors(std::move(actions), std::move(hosts), personActions_);
}

// Only shown group and direct rows have this sheet. For a direct chat the contact is the row's
// openPeerId, or its avatarKey when there is none; a group passes its picture's address instead of
// a contact.
void ChatListScreenState::showAvatarActions(int row) {
    if (row < 0 || row >= int(model_.rows().size())) return;
    const ChatListTileData& r = model_.row(row);
    if (!r.shown || (r.kind != ConversationRowKind::group && r.kind != ConversationRowKind::direct)) return;
    ChatAvatarActionsSheet::Opening opening;
    opening.conversationId = r.chatId;
    opening.displayName = r.openName;
    opening.isGroup = r.kind == ConversationRowKind::group;
    if (opening.isGroup) {
        opening.groupAvatarUrl = r.groupAvatarUrl;
    } else {
        opening.contactId = r.openPeerId ? r.openPeerId : std::optional<QString>(r.avatarKey);
        if (!r.username.isEmpty()) opening.username = r.username;
    }
    avatarSheet_->show(std::move(opening));
}

// The shared end of opening a chat from a row or from the avatar sheet. A desktop with a selection
// callback is told of the choice and pushes no page. Otherwise the chat page is pushed, and the
// handle from that push tells watchReturnFrom which page to wait for. An empty contact id is
// passed on as an invalid QVariant, not as an empty string.
void ChatListScreenState::openConversation(const ChatToOpen& chat, bool notes, bool initialBlocked) {
    if (config_.isDesktop && config_.onChatSelected) {
        QVariantMap selection{{"chatId", chat.chatId.value_or(QString())},
                              {"contactName", chat.contactName},
                              {"contactId", chat.contactId.isEmpty() ? QVariant() : QVariant(chat.contactId)},
                              {"isGroup", chat.isGroup},
                              {"isNoteToSelf", false}};
        config_.onChatSelected(selection);
        return;
    }
    const QString chatId = chat.chatId.value_or(QString());
    // The newest GIF and sticker pictures start loading; the opening does not wait for them.
    core::start(sticker_gif_warmup::warmupStickersAndGifsForChat(chatId), QStringLiteral("chat warm-up"));
    QVariantMap arguments{{"displayName", chat.contactName},
                          {"chatId", chatId},
                          {"peerUserId", chat.contactId.isEmpty() ? QVariant() : QVariant(chat.contactId)},
                          {"groupId", chat.isGroup ? QVariant(chatId) : QVariant()},
                          {"isGroup", chat.isGroup},
                          {"initialBlocked", initialBlocked},
                          {"isNoteToSelf", notes}};
    watchReturnFrom(navigator_.push(QStringLiteral("chat"), arguments));
}

void ChatListScreenState::openChat(int row) {
    if (row < 0 || row >= int(model_.rows().size())) return;
    // Taken as a copy and not a reference, because opening a chat can change the selection and
    // with it the model's rows.
    const ChatListTileData r = model_.row(row);
    if (!r.interactive || !r.shown) return;
    const bool group = r.kind == ConversationRowKind::group;
    ChatToOpen chat{r.chatId, r.openName, QString(), false, group};
    if (r.kind == ConversationRowKind::direct && r.openPeerId) chat.contactId = *r.openPeerId;
    else if (!config_.isDesktop && r.openPeerId) chat.contactId = *r.openPeerId;
    openConversation(chat, r.kind == ConversationRowKind::notes, r.openBlocked);
}

// Waits for one page to leave the navigator's routes. Changes that happen while its handle is
// still among them, such as a page pushed on top, are ignored.
void ChatListScreenState::watchReturnFrom(int handle) {
    // The search resets once the conversation page opened from the list is closed.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&navigator_, &Navigator::changed, this, [this, handle, connection]() {
        const auto& routes = navigator_.routes();
        if (std::any_of(routes.begin(), routes.end(), [handle](const Route& r) { return r.handle == handle; })) return;
        disconnect(*connection);
        if (!searchQuery_.isEmpty() || !messageSearch_->keptResults().empty()) clearSearch();
    });
}

// Uses the same test as startPanelText, so the page that opens fits the words on the panel: the
// friends if there are any, otherwise the page for a new chat.
void ChatListScreenState::openStartPanel() {
    const int friends = sources_.friendCount ? sources_.friendCount() : 0;
    pushResponsive(navigator_, friends > 0 ? QStringLiteral("friends") : QStringLiteral("new_chat"));
}

void ChatListScreenState::openContacts() { navigator_.push(QStringLiteral("friends")); }

// Only the known entries lead anywhere; another value is ignored and does not reach the navigator
// as a route. For new_group and settings, the entry's value is also the name of the route.
void ChatListScreenState::openMenuEntry(const QString& value) {
    if (value == QLatin1String("invite")) {
        app_invite::shareVelmInvite(sources_.launch);
        return;
    }
    if (value != QLatin1String("new_group") && value != QLatin1String("link_device") &&
        value != QLatin1String("settings"))
        return;
    // The linked-devices page has a screen name of its own (a placeholder until it is built).
    const QString route = value == QLatin1String("link_device") ? QStringLiteral("LinkedDevicesScreen") : value;
    pushResponsive(navigator_, route);
}

void ChatListScreenState::openNewChat() {
    pushResponsive(navigator_, QStringLiteral("new_chat"));
}

}  // namespace velm::app
