/*
 * Keeps a chat's loaded messages as one contiguous stretch, newest first, and publishes it as
 * notifier state. Database reads run in free coroutines on a later turn of the event loop, and
 * each result is checked against the notifier's lifetime before it is stored. The window is live
 * when it reaches the newest row, so the live query adds arrivals; otherwise hasNewer is set and
 * the query only updates rows already loaded. Paging down uses a read-ahead batch where there is
 * one, and a cap on the rows drops the far end. offset_ and generation_ tell a read-ahead still in
 * flight that the window moved under it.
 */
#include "velm_chat/providers/paginated_messages_provider.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
#include "velm_chat/database/message_window_query.h"
#include "velm_chat/utils/logger.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velm::chat {

namespace {

QString boolText(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }

// The first 8 characters of each id, joined with ",".
QString shortIds(const QStringList& ids) {
    QStringList out;
    out.reserve(ids.size());
    for (const QString& id : ids) out.push_back(id.left(8));
    return out.join(QLatin1Char(','));
}

QStringList idsOf(const std::vector<Message>& rows) {
    QStringList out;
    out.reserve(qsizetype(rows.size()));
    for (const auto& m : rows) out.push_back(m.id);
    return out;
}

// Newest first: sequence number, then creation time, both descending.
bool newerFirst(const Message& a, const Message& b) {
    if (a.sequenceNumber != b.sequenceNumber) return a.sequenceNumber > b.sequenceNumber;
    return b.createdAt.isBefore(a.createdAt);
}

// The sort is stable, so rows that tie on both sequence number and creation time keep their
// relative order when the window is sorted again.
void sortNewestFirst(std::vector<Message>& rows) { std::stable_sort(rows.begin(), rows.end(), newerFirst); }

// One page of the chat, read on a later turn of the event loop from the database of the
// notifier's session (none once that session ended). It touches no notifier, so a
// notifier disposed meanwhile is never reached.
QCoro::Task<std::vector<Message>> readPage(std::shared_ptr<ChatSession> session,
                                           QString chatId, int limit, int offset) {
    // The parameters are taken by value because the coroutine suspends here: a reference to a
    // caller's temporary could dangle by the time the read runs. The shared pointer also keeps the
    // session object itself alive across the suspension.
    co_await core::sleep(0);
    std::vector<Message> rows = ChatSession::dbOf(session).getMessagesForChat(chatId, limit, offset);
    co_return rows;
}

// The rows past one end of the window, sought from that end's row in the index.
QCoro::Task<std::vector<Message>> readBeyond(std::shared_ptr<ChatSession> session,
                                             QString chatId, Message edge, int limit, bool newer) {
    // The edge row is a copy, so the window may change while this read waits. Callers splice the
    // result directly against their own end and rely on it being newest first and without the edge
    // row.
    co_await core::sleep(0);
    ChatDatabase& db = ChatSession::dbOf(session);
    if (newer) co_return newerMessagesForChat(db, chatId, edge, limit);
    co_return db.getOlderMessagesForChat(chatId, edge, limit);
}

// The `count` - 1 rows newer than `oldest` (and one more, when there is one) and `oldest`
// itself as stored now, newest first: a window's own stretch read again.
QCoro::Task<std::vector<Message>> readStretch(std::shared_ptr<ChatSession> session,
                                              QString chatId, Message oldest, int count) {
    co_await core::sleep(0);
    ChatDatabase& db = ChatSession::dbOf(session);
    std::vector<Message> rows = newerMessagesForChat(db, chatId, oldest, count);
    if (std::optional<Message> own = db.getMessageById(oldest.id); own && !own->isDeleted) rows.push_back(*own);
    co_return rows;
}

// A stretch read around one message, newest first with the target inside it. hasMore means that
// older rows exist past its end, hasNewer that newer rows exist before its start.
struct AroundWindow {
    std::vector<Message> rows;
    bool hasMore = false;
    bool hasNewer = false;
};

// The message and up to `each` rows on either side; none when it is no shown row of the
// chat. A message within `reach` rows of the newest has every row up to the newest instead,
// so the window stays the live one (arrivals, their mentions) for near jumps.
QCoro::Task<std::optional<AroundWindow>> readAround(std::shared_ptr<ChatSession> session,
                                                    QString chatId, QString messageId, int each, int reach) {
    co_await core::sleep(0);
    ChatDatabase& db = ChatSession::dbOf(session);
    const std::optional<Message> target = db.getMessageById(messageId);
    // An id that belongs to another chat is refused like an unknown or deleted one, so a jump
    // cannot fill this chat's window with foreign rows.
    if (!target || target->conversationId != chatId || target->isDeleted) co_return std::nullopt;
    // One row more each way tells whether the window ends there.
    std::vector<Message> newer = newerMessagesForChat(db, chatId, *target, std::max(each, reach) + 1);
    std::vector<Message> older = db.getOlderMessagesForChat(chatId, *target, each + 1);
    AroundWindow out;
    out.hasNewer = int(newer.size()) > std::max(each, reach);
    // The newer rows come newest first, so the ones closest to the target are at the back. With
    // `each` 2 and `reach` 4, five rows are asked for: if all five come back, only the last two
    // stay and hasNewer is set; if four come back, all four stay and the window is live.
    if (out.hasNewer) newer.erase(newer.begin(), newer.end() - each);
    out.hasMore = int(older.size()) > each;
    // The extra row read for the test is the oldest one, at the back; it is dropped so that a
    // later page starts with it.
    if (out.hasMore) older.pop_back();
    out.rows = std::move(newer);
    out.rows.push_back(*target);
    out.rows.insert(out.rows.end(), older.begin(), older.end());
    co_return out;
}

}  // namespace

PaginatedMessagesState PaginatedMessagesState::copyWith(Changes changes) const {
    PaginatedMessagesState next = *this;
    if (changes.messages) next.messages = std::move(*changes.messages);
    if (changes.isLoading) next.isLoading = *changes.isLoading;
    if (changes.isLoadingMore) next.isLoadingMore = *changes.isLoadingMore;
    if (changes.hasMore) next.hasMore = *changes.hasMore;
    if (changes.hasNewer) next.hasNewer = *changes.hasNewer;
    // Unlike the other fields, the error is taken over even when the caller leaves it out, so a
    // state change that names no error clears the previous one.
    next.error = std::move(changes.error);
    return next;
}

PaginatedMessagesNotifier::PaginatedMessagesNotifier(QString chatId, std::shared_ptr<ChatSession> session)
    : StateNotifier(PaginatedMessagesState{}), chatId_(std::move(chatId)), session_(std::move(session)) {
    // The first page loads without being awaited, so the notifier starts out with the default
    // state and its rows arrive through a later state change.
    core::start(QStringLiteral("paginated messages: first page"), [this] { return init(); });
}

PaginatedMessagesNotifier::~PaginatedMessagesNotifier() = default;

// Rounds the loaded count up to whole pages, with one page as the minimum. If kPageSize were 50,
// then 0 and 50 would give 50, and 51 would give 100. The live query's limit therefore changes
// only when the window crosses a page boundary, not with each arrival.
int PaginatedMessagesNotifier::windowSize(int loaded) {
    if (loaded <= 0) return kPageSize;
    return ((loaded + kPageSize - 1) / kPageSize) * kPageSize;
}

// Decides whether a stored row replaces the loaded copy. A field that is not compared here, such
// as createdAt, does not by itself bring a change into the window through a snapshot, so a new
// field that the chat shows has to be added to this list.
bool PaginatedMessagesNotifier::hasMessageChanged(const Message& old, const Message& next) {
    return old.sequenceNumber != next.sequenceNumber || old.status != next.status || old.reactions != next.reactions ||
           old.isDeleted != next.isDeleted || old.content != next.content || old.mediaPath != next.mediaPath ||
           old.videoThumbnailPath != next.videoThumbnailPath || old.downloadProgress != next.downloadProgress ||
           old.downloadStatus != next.downloadStatus ||
           // A NaN on either side counts as a change.
           std::isnan(old.uploadProgress) || std::isnan(next.uploadProgress) ||
           old.uploadProgress != next.uploadProgress || old.uploadStatus != next.uploadStatus ||
           old.voiceLocalMaxPositionMs != next.voiceLocalMaxPositionMs ||
           old.voiceLocalFullyPlayed != next.voiceLocalFullyPlayed || old.isStarred != next.isStarred ||
           old.isEdited != next.isEdited || old.editedAt != next.editedAt || old.originalContent != next.originalContent;
}

// The first copy of an id wins and the order is kept: [9, 8, 7] with [7, 6] gives [9, 8, 7, 6].
// The argument order matters: loadMore passes the window first, while loadNewer passes the fresh
// page first so that it lands in front.
std::vector<Message> PaginatedMessagesNotifier::appendDistinct(const std::vector<Message>& loaded,
                                                               const std::vector<Message>& incoming) {
    std::vector<Message> out = loaded;
    QSet<QString> seen;
    seen.reserve(qsizetype(loaded.size() + incoming.size()));
    for (const auto& m : loaded) seen.insert(m.id);
    for (const auto& m : incoming) {
        if (seen.contains(m.id)) continue;
        seen.insert(m.id);
        out.push_back(m);
    }
    return out;
}

// The watch ends before the base class is disposed, so neither a query change nor the coalescing
// timer can start more work on this notifier.
void PaginatedMessagesNotifier::dispose() {
    cancelWatch();
    StateNotifier::dispose();
}

// The query, the timer and the waiting snapshot go together. If the snapshot or the timer stayed
// behind, rows read for the old window would be applied to the next one.
void PaginatedMessagesNotifier::cancelWatch() {
    watch_.reset();
    coalesce_.cancel();
    pendingSnapshot_.reset();
}

void PaginatedMessagesNotifier::startPreload() {
    core::start(QStringLiteral("paginated messages: read-ahead"), [this] { return preloadNextBatch(); });
}

QCoro::Task<> PaginatedMessagesNotifier::init() {
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(session_, chatId_, kPageSize, 0);
        // The QPointer becomes null once the notifier is destroyed, so it has to be tested before
        // mounted(), which is itself a member call. The other coroutines here test it after their
        // awaits for the same reason.
        if (!self || !mounted()) co_return;
        const int count = int(rows.size());
        offset_ = count;
        // A full page is taken as a sign of more rows. A chat with exactly kPageSize rows
        // therefore reports more at first, and the next read, which comes back empty, corrects it.
        moreAvailable_ = count >= kPageSize;
        ++generation_;
        setState(state().copyWith({.messages = core::makeSharedList(std::move(rows)),
                                   .isLoading = false,
                                   .hasMore = count >= kPageSize,
                                   .hasNewer = false}));
        // Subscribing comes after the state is set, because the size and the mode of the watch are
        // taken from the loaded rows and from hasNewer.
        subscribeToUpdates();
        if (moreAvailable_) startPreload();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure || !self) co_return;
    setState(state().copyWith({.isLoading = false, .error = *failure}));
}

// Replaces the watch with one that fits the current window. A live window watches the newest rows
// up to a page-rounded limit and takes the query's present value at once; a window away from the
// newest rows watches its own stretch and reacts only to later changes.
void PaginatedMessagesNotifier::subscribeToUpdates() {
    const int n = int(loaded().size());
    cancelWatch();
    if (state().hasNewer) {
        // Away from the newest rows: the window's own rows, read again on every change.
        if (n == 0) return;
        // With no live limit recorded, ensureWatchWindow finds a mismatch as soon as hasNewer is
        // cleared and subscribes to the newest rows again.
        watchWindow_.reset();
        watchedHead_ = loaded().front().id;
        watchedTail_ = loaded().back().id;
        // The query runs again on later table changes, so it holds its own copies of the chat id
        // and the oldest row instead of looking into a window that may have moved.
        const Message tail = loaded().back();
        const QString chat = chatId_;
        watch_ = ChatSession::dbOf(session_).watch<std::vector<Message>>(
            {QStringLiteral("messages")}, [chat, tail, n](ChatDatabase& db) {
                // The rows newer than the tail plus the tail itself make up the window's n rows:
                // for [9, 8, 7] it asks for two rows newer than 7 and then adds 7. The tail is
                // added even when it is marked deleted, so that this change reaches the loaded
                // copy too.
                std::vector<Message> rows = newerMessagesForChat(db, chat, tail, n - 1);
                if (std::optional<Message> own = db.getMessageById(tail.id)) rows.push_back(*own);
                return rows;
            });
        // The raw pointer may be captured because the query is also the sender of the signal: Qt
        // drops the connection when the query is destroyed, so the handler does not run with a
        // dead pointer.
        LiveQuery<std::vector<Message>>* query = watch_.get();
        connect(query, &LiveQueryBase::changed, this, [this, query]() { onSnapshot(query->value()); });
        return;
    }
    watchWindow_ = windowSize(n);
    watch_ = ChatSession::dbOf(session_).watchMessagesForChat(chatId_, *watchWindow_);
    LiveQuery<std::vector<Message>>* query = watch_.get();
    connect(query, &LiveQueryBase::changed, this, [this, query]() { onSnapshot(query->value()); });
    // The live query delivers its whole result on subscription as well.
    if (!query->lastError()) onSnapshot(query->value());
}

void PaginatedMessagesNotifier::onSnapshot(const std::vector<Message>& snapshot) {
    if (!mounted()) return;
    pendingSnapshot_ = snapshot;
    // A running timer is not restarted. A burst of changes replaces the waiting snapshot and only
    // the latest is applied, yet a steady stream cannot put the update off beyond kCoalesceMs.
    if (!coalesce_.isActive()) coalesce_ = core::clock().singleShot(kCoalesceMs, [this]() { applyPendingSnapshot(); });
}

void PaginatedMessagesNotifier::applyPendingSnapshot() {
    // The snapshot is moved into a local first, because applying it can subscribe again, and
    // cancelWatch then clears pendingSnapshot_ while the rows are still being read. The reset is
    // needed as well, since a moved-from optional still holds a value.
    auto snapshot = std::move(pendingSnapshot_);
    pendingSnapshot_.reset();
    if (snapshot && mounted()) applyWatchSnapshot(*snapshot);
}

// Merges a snapshot in three steps: rows not yet loaded are added, loaded rows are updated, and
// the watch is fitted to the new size. A loaded row that is absent from the snapshot stays. Away
// from the newest rows the first step is skipped, since an added row could leave a gap in the
// stretch.
void PaginatedMessagesNotifier::applyWatchSnapshot(const std::vector<Message>& snapshot) {
    if (state().hasNewer) {
        updateExistingMessages(snapshot);
        ensureWatchWindow();
        return;
    }
    const auto& rows = loaded();
    QSet<QString> loadedIds;
    loadedIds.reserve(qsizetype(rows.size()));
    for (const auto& m : rows) loadedIds.insert(m.id);
    const Message* tail = rows.empty() ? nullptr : &rows.back();
    std::vector<Message> fresh;
    for (const auto& m : snapshot) {
        if (loadedIds.contains(m.id)) continue;
        // The live limit is rounded up, so a snapshot can reach below the loaded tail. With [9, 8,
        // 7] loaded and 10 down to 5 in the snapshot, only 10 is added; 6 and 5 are left to
        // loadMore. On an equal sequence number the creation time decides.
        const bool atOrAboveTail = !tail || m.sequenceNumber > tail->sequenceNumber ||
                                   (m.sequenceNumber == tail->sequenceNumber && !m.createdAt.isBefore(tail->createdAt));
        if (atOrAboveTail) fresh.push_back(m);
    }
    if (!fresh.empty()) {
        std::vector<Message> next = fresh;
        next.insert(next.end(), rows.begin(), rows.end());
        sortNewestFirst(next);
        // Moving the offset also makes a read-ahead in flight discard its batch.
        offset_ = int(next.size());
        setState(state().copyWith({.messages = core::makeSharedList(std::move(next))}));
        Logger::info(QStringLiteral("WATCH_SNAPSHOT: surfaced ") + QString::number(fresh.size()) +
                     QStringLiteral(" new rows for chat ") + chatId_ + QStringLiteral(" — ids=") +
                     shortIds(idsOf(fresh)));
    }
    updateExistingMessages(snapshot);
    ensureWatchWindow();
}

// Replaces loaded rows by id and neither adds nor removes any. The list is copied only at the
// first real difference, so a snapshot without changes causes no state change.
void PaginatedMessagesNotifier::updateExistingMessages(const std::vector<Message>& snapshot) {
    if (loaded().empty()) return;
    QHash<QString, const Message*> byId;
    byId.reserve(qsizetype(snapshot.size()));
    for (const auto& m : snapshot) byId.insert(m.id, &m);
    std::optional<std::vector<Message>> next;
    bool resort = false;
    const auto& rows = loaded();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Message* fresh = byId.value(rows[i].id);
        if (!fresh || !hasMessageChanged(rows[i], *fresh)) continue;
        if (!next) next = rows;
        if (rows[i].sequenceNumber != fresh->sequenceNumber) resort = true;
        (*next)[i] = *fresh;
    }
    if (!next) return;
    // Sorting waits until the loop is over, because the loop writes to the copy by the index of
    // the row in the old list.
    if (resort) sortNewestFirst(*next);
    setState(state().copyWith({.messages = core::makeSharedList(std::move(*next))}));
}

// Subscribes again only when the watch no longer fits: for a stretch away from the newest rows
// when its first or last id differs from the watched ones, for a live window when its page-rounded
// size has changed. A live window without any watch is left alone.
void PaginatedMessagesNotifier::ensureWatchWindow() {
    if (!mounted()) return;
    if (state().hasNewer) {
        if (!loaded().empty() && loaded().front().id == watchedHead_ && loaded().back().id == watchedTail_) return;
    } else if (!watch_ || windowSize(int(loaded().size())) == watchWindow_) {
        return;
    }
    subscribeToUpdates();
}

// Trims at the front, where the newest rows are, because it serves paging towards older ones. True
// means that rows were cut, so the window no longer reaches the newest message and the caller has
// to set hasNewer.
bool PaginatedMessagesNotifier::dropNewestBeyondCap(std::vector<Message>& rows) {
    if (int(rows.size()) <= kMaxRows) return false;
    rows.erase(rows.begin(), rows.end() - kMaxRows);
    return true;
}

// Replaces the whole window at once, for jumps and for re-reads. The rows must be contiguous and
// newest first, and the two flags must describe what lies past each end.
void PaginatedMessagesNotifier::setWindow(std::vector<Message> rows, bool hasMore, bool hasNewer) {
    // The new window may have the same number of rows as the old one, which offset_ alone would
    // not show. The new generation makes a read-ahead or a loadNewer in flight drop its result.
    ++generation_;
    preloaded_.reset();
    offset_ = int(rows.size());
    moreAvailable_ = hasMore;
    setState(state().copyWith({.messages = core::makeSharedList(std::move(rows)),
                               .isLoading = false,
                               .isLoadingMore = false,
                               .hasMore = hasMore,
                               .hasNewer = hasNewer}));
    subscribeToUpdates();
    if (moreAvailable_ && !preloading_) startPreload();
}

// Reads the next older page in advance and keeps it in preloaded_ without publishing it, so that
// loadMore can append it without waiting. One read-ahead runs at a time under preloading_.
QCoro::Task<> PaginatedMessagesNotifier::preloadNextBatch() {
    if (preloading_ || !moreAvailable_) co_return;
    preloading_ = true;
    const int o = offset_;
    const int generation = generation_;
    Logger::info(QStringLiteral("PRELOAD: Starting preload at offset ") + QString::number(o));
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows;
        if (loaded().empty()) {
            rows = co_await readPage(session_, chatId_, kPageSize, o);
        } else {
            // Seeking from the oldest loaded row instead of using an offset keeps the page right
            // when new messages arrive at the top and shift all positions.
            rows = co_await readBeyond(session_, chatId_, loaded().back(), kPageSize, false);
        }
        if (!self) co_return;
        // Either value may show that the window moved: offset_ when rows were added, generation_
        // when the window was replaced by one of equal size. Keeping the batch could put rows
        // behind a tail they do not follow.
        if (offset_ != o || generation_ != generation) {
            Logger::info(QStringLiteral("PRELOAD: Offset changed during preload, discarding results"));
            preloaded_.reset();
            preloading_ = false;
            co_return;
        }
        if (rows.empty()) {
            // The published hasMore is left as it is. The next loadMore finds no batch, reads for
            // itself, gets nothing and then clears the flag.
            moreAvailable_ = false;
            preloaded_.reset();
            Logger::info(QStringLiteral("PRELOAD: No more messages to preload"));
        } else {
            const int count = int(rows.size());
            preloaded_ = std::move(rows);
            // This now speaks of rows beyond the batch held in preloaded_, not beyond the window;
            // loadMore publishes it as hasMore when it appends the batch.
            moreAvailable_ = count >= kPageSize;
            Logger::info(QStringLiteral("PRELOAD: Preloaded ") + QString::number(count) + QStringLiteral(" messages"));
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self) co_return;
    if (failure) {
        Logger::error(QStringLiteral("PRELOAD: Error preloading: ") + *failure);
        // A failed read-ahead is only logged and does not reach the state; loadMore then reads the
        // page itself.
        preloaded_.reset();
    }
    preloading_ = false;
}

// Appends the next older page. With a read-ahead batch this happens without suspending and
// isLoadingMore is not raised; otherwise the flag is set, the page is read here, and a failure
// ends up in the state's error with the loaded rows kept.
QCoro::Task<> PaginatedMessagesNotifier::loadMore() {
    Logger::info(QStringLiteral("📜 loadMore() called - isLoadingMore=") + boolText(state().isLoadingMore) +
                 QStringLiteral(", hasMore=") + boolText(state().hasMore) + QStringLiteral(", currentMessages=") +
                 QString::number(loaded().size()));
    if (state().isLoadingMore || !state().hasMore) {
        Logger::info(QStringLiteral("📜 loadMore() SKIPPED - already loading or no more"));
        co_return;
    }
    const bool fast = preloaded_ && !preloaded_->empty();
    Logger::info(QStringLiteral("BLINK_DEBUG_LOADMORE: chat=") + chatId_ + QStringLiteral(" path=") +
                 (fast ? QStringLiteral("fast(preload)") : QStringLiteral("fallback(isLoadingMore=true)")) +
                 QStringLiteral(" currentMessages=") + QString::number(loaded().size()) + QStringLiteral(" hasMore=") +
                 boolText(state().hasMore));
    if (fast) {
        std::vector<Message> batch = std::move(*preloaded_);
        preloaded_.reset();
        Logger::info(QStringLiteral("📜 PRELOAD: Using ") + QString::number(batch.size()) +
                     QStringLiteral(" preloaded messages (instant)"));
        Logger::info(QStringLiteral("📜 PRELOAD: Before state update - messages=") + QString::number(loaded().size()));
        std::vector<Message> next = appendDistinct(loaded(), batch);
        // The trim has to be the left operand: with the operands swapped, a window that already
        // has hasNewer set would short-circuit past it and grow beyond kMaxRows.
        const bool away = dropNewestBeyondCap(next) || state().hasNewer;
        offset_ = int(next.size());
        setState(state().copyWith(
            {.messages = core::makeSharedList(std::move(next)), .hasMore = moreAvailable_, .hasNewer = away}));
        // The rows are already published at this point, so a failure to widen the watch is logged
        // and does not fail the call.
        try {
            ensureWatchWindow();
        } catch (...) {
            Logger::error(QStringLiteral("📜 PRELOAD: could not widen the live window: ") + core::currentExceptionText());
        }
        Logger::info(QStringLiteral("📜 PRELOAD: After state update - messages=") + QString::number(loaded().size()) +
                     QStringLiteral(", hasMore=") + boolText(state().hasMore));
        if (moreAvailable_) startPreload();
        co_return;
    }

    Logger::info(QStringLiteral("📜 FALLBACK: Preload not ready, loading synchronously"));
    preloaded_.reset();
    setState(state().copyWith({.isLoadingMore = true}));
    Logger::info(QStringLiteral("📜 FALLBACK: Set isLoadingMore=true"));
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        const int n = int(loaded().size());
        // Moved before the read, so that a read-ahead in flight from the old offset discards its rows.
        offset_ = n + kPageSize;
        Logger::info(QStringLiteral("📜 FALLBACK: Fetching from DB at offset=") + QString::number(n));
        std::vector<Message> rows;
        if (n == 0) {
            rows = co_await readPage(session_, chatId_, kPageSize, 0);
        } else {
            rows = co_await readBeyond(session_, chatId_, loaded().back(), kPageSize, false);
        }
        if (!self) co_return;
        const int count = int(rows.size());
        Logger::info(QStringLiteral("📜 FALLBACK: Got ") + QString::number(count) + QStringLiteral(" messages from DB"));
        if (rows.empty()) {
            moreAvailable_ = false;
            // Nothing was appended, so the offset moved ahead of the read goes back to the real
            // row count.
            offset_ = n;
            setState(state().copyWith({.isLoadingMore = false, .hasMore = false}));
            Logger::info(QStringLiteral("📜 FALLBACK: No more messages, hasMore=false"));
        } else {
            // The window is looked up again after the await, so messages that arrived during the
            // read are kept.
            std::vector<Message> next = appendDistinct(loaded(), rows);
            const bool away = dropNewestBeyondCap(next) || state().hasNewer;
            moreAvailable_ = count >= kPageSize;
            preloaded_.reset();
            offset_ = int(next.size());
            setState(state().copyWith({.messages = core::makeSharedList(std::move(next)),
                                       .isLoadingMore = false,
                                       .hasMore = count >= kPageSize,
                                       .hasNewer = away}));
            ensureWatchWindow();
            Logger::info(QStringLiteral("📜 FALLBACK: State updated - messages=") + QString::number(loaded().size()) +
                         QStringLiteral(", hasMore=") + boolText(count >= kPageSize));
            if (moreAvailable_ && !preloading_) startPreload();
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure || !self) co_return;
    Logger::error(QStringLiteral("📜 FALLBACK: Error loading messages: ") + *failure);
    setState(state().copyWith({.isLoadingMore = false, .error = *failure}));
}

// Extends a window that is away from the newest rows by one page towards them. Once the page
// reaches the newest row, hasNewer is cleared and the window is live again.
QCoro::Task<> PaginatedMessagesNotifier::loadNewer() {
    if (!state().hasNewer || loadingNewer_ || loaded().empty()) co_return;
    loadingNewer_ = true;
    const int generation = generation_;
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        // One row more tells whether the page reaches the newest row.
        std::vector<Message> rows = co_await readBeyond(session_, chatId_, loaded().front(), kPageSize + 1, true);
        if (!self || !mounted()) co_return;
        // The flag is released before the generation check, so a result that is thrown away does
        // not block the next call.
        loadingNewer_ = false;
        if (generation_ != generation) co_return;
        const bool more = int(rows.size()) > kPageSize;
        // The surplus row is the newest one, at the front. Dropping it keeps the page at kPageSize
        // rows and still adjacent to the window.
        if (more) rows.erase(rows.begin());
        std::vector<Message> next = appendDistinct(rows, loaded());
        if (int(next.size()) > kMaxRows) {
            // The oldest rows go; they are read again when the list nears them.
            next.resize(size_t(kMaxRows));
            // Cutting the oldest rows changes the tail that the read-ahead was sought from. A
            // batch in flight or already held would leave a gap behind the new tail, and offset_
            // may have been kMaxRows before as well, so the generation has to change too.
            ++generation_;
            preloaded_.reset();
            moreAvailable_ = true;
            offset_ = kMaxRows;
        }
        const bool older = state().hasMore || moreAvailable_;
        setState(state().copyWith(
            {.messages = core::makeSharedList(std::move(next)), .hasMore = older, .hasNewer = more}));
        ensureWatchWindow();
        if (moreAvailable_ && !preloading_ && !preloaded_) startPreload();
        if (!more) subscribeToUpdates();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self) co_return;
    loadingNewer_ = false;
    if (failure) Logger::error(QStringLiteral("📜 NEWER: Error loading messages: ") + *failure);
}

// Makes sure a message is in the window, for a jump to it. A loaded message succeeds at once and
// leaves the window alone; otherwise the window is replaced by the rows around it. False means the
// message is not shown in this chat or the read failed, and the old window stays.
QCoro::Task<bool> PaginatedMessagesNotifier::loadAround(QString messageId) {
    const auto& rows = loaded();
    if (std::any_of(rows.begin(), rows.end(), [&](const Message& m) { return m.id == messageId; })) co_return true;
    const bool found = co_await readWindowAround(messageId);
    co_return found;
}

QCoro::Task<bool> PaginatedMessagesNotifier::readWindowAround(QString messageId) {
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        // The reach is chosen so that a near jump fills the cap at most. If kMaxRows were 500 and
        // kAroundRows 50, the reach would be 449, and 449 newer rows, the target and 50 older ones
        // make 500.
        std::optional<AroundWindow> window =
            co_await readAround(session_, chatId_, messageId, kAroundRows, kMaxRows - kAroundRows - 1);
        if (!self || !mounted() || !window) co_return false;
        setWindow(std::move(window->rows), window->hasMore, window->hasNewer);
        co_return true;
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (self && failure)
        Logger::error(QStringLiteral("📜 AROUND: Error loading the rows around ") + messageId + QStringLiteral(": ") +
                      *failure);
    co_return false;
}

// Replaces the window with the newest `count` rows. A window away from the newest rows is brought
// back to them even when it already holds that many; the call does nothing while a first page or a
// fallback page is loading.
QCoro::Task<> PaginatedMessagesNotifier::loadUpToCount(int count) {
    const bool away = state().hasNewer;
    if ((int(loaded().size()) >= count && !away) || state().isLoading || state().isLoadingMore) co_return;
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(session_, chatId_, count, 0);
        if (!self || !mounted()) co_return;
        const int read = int(rows.size());
        // Checked again after the await, since the window may have grown meanwhile: a live window
        // is not replaced by a page that holds no more rows than it does.
        if (read <= int(loaded().size()) && !state().hasNewer) co_return;
        setWindow(std::move(rows), read >= count, false);
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure || !self) co_return;
    Logger::error(QStringLiteral("LOAD_UP_TO: Error loading ") + QString::number(count) + QStringLiteral(" messages: ") +
                  *failure);
}

std::optional<int> PaginatedMessagesNotifier::storedIndexOf(const QString& messageId) const {
    try {
        // The number of newer rows is the zero-based place in newest-first order: with three newer
        // rows the index is 3. It counts stored rows, so it can lie beyond the loaded window.
        return ChatSession::dbOf(session_).rowsNewerThan(chatId_, messageId);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not place message ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
}

// Starts over from the first page. Rows already loaded stay in the state until the new page
// arrives, and isLoading is raised only when there are none to show.
QCoro::Task<> PaginatedMessagesNotifier::refresh() {
    if (loaded().empty()) setState(state().copyWith({.isLoading = true}));
    preloaded_.reset();
    preloading_ = false;
    moreAvailable_ = true;
    // A read-ahead still in flight from a filled window sees this offset, or the new generation
    // set by init, and drops its rows.
    offset_ = 0;
    // A snapshot of the old window still waiting must not land on the fresh page either.
    cancelWatch();
    co_await init();
}

// Reads the loaded window again without shrinking it to one page, for writes made behind the
// notifier's back. An empty window takes the full refresh, one away from the newest rows re-reads
// its own stretch, and a live one re-reads the same number of newest rows.
QCoro::Task<> PaginatedMessagesNotifier::refreshPreservingLoadedWindow() {
    const int n = int(loaded().size());
    if (n == 0) {
        co_await refresh();
        co_return;
    }
    if (state().hasNewer) {
        // Away from the newest rows: the same stretch read again from its oldest row.
        QPointer<PaginatedMessagesNotifier> self(this);
        const int generation = generation_;
        std::optional<QString> failure;
        try {
            // Up to n newer rows plus the oldest one can come back, which is one more than the
            // window held. For [9, 8, 7] with 10 stored, the read gives [10, 9, 8, 7]: 10 is cut
            // again and hasNewer stays set. Without a row 10 it gives three rows, and the window
            // becomes live.
            std::vector<Message> rows = co_await readStretch(session_, chatId_, loaded().back(), n);
            if (!self || !mounted() || generation_ != generation) co_return;
            // One row more than the window held: there are newer rows still.
            const bool newer = int(rows.size()) > n;
            if (newer) rows.erase(rows.begin());
            if (!rows.empty()) setWindow(std::move(rows), state().hasMore, newer);
        } catch (...) {
            failure = core::currentExceptionText();
        }
        if (self && failure) Logger::error(QStringLiteral("📜 PRESERVE REFRESH: ") + *failure);
        co_return;
    }
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    bool empty = false;
    try {
        // The old watch stops before the read, so no snapshot changes the window between the read
        // and its replacement.
        cancelWatch();
        preloaded_.reset();
        preloading_ = false;
        // The extra row shows whether older rows remain. With [9, 8, 7] loaded and 10 stored, four
        // rows are read, 7 is cut and hasMore is set. The log then lists 7 as removed although it
        // is still stored, since the comparison covers the window only.
        std::vector<Message> rows = co_await readPage(session_, chatId_, n + 1, 0);
        if (!self || !mounted()) co_return;
        empty = rows.empty();
        if (!empty) {
            const bool hasMore = int(rows.size()) > n;
            if (hasMore) rows.resize(size_t(n));
            QSet<QString> before;
            for (const auto& m : loaded()) before.insert(m.id);
            QSet<QString> after;
            QStringList added;
            for (const auto& m : rows) {
                after.insert(m.id);
                if (!before.contains(m.id)) added.push_back(m.id);
            }
            QStringList removed;
            for (const auto& m : loaded()) {
                if (!after.contains(m.id)) removed.push_back(m.id);
            }
            if (!added.isEmpty()) {
                Logger::info(QStringLiteral("PRESERVE_REFRESH: id-diff added ") + QString::number(added.size()) +
                             QStringLiteral(" rows to chat ") + chatId_ + QStringLiteral(" — ids=") + shortIds(added));
            }
            if (!removed.isEmpty()) {
                Logger::info(QStringLiteral("PRESERVE_REFRESH: id-diff removed ") + QString::number(removed.size()) +
                             QStringLiteral(" rows from chat ") + chatId_ + QStringLiteral(" — ids=") +
                             shortIds(removed));
            }
            const int kept = int(rows.size());
            offset_ = kept;
            moreAvailable_ = hasMore;
            setState(state().copyWith({.messages = core::makeSharedList(std::move(rows)),
                                       .isLoading = false,
                                       .isLoadingMore = false,
                                       .hasMore = hasMore}));
            subscribeToUpdates();
            if (moreAvailable_) startPreload();
            Logger::info(QStringLiteral("📜 PRESERVE REFRESH: Re-synced ") + QString::number(kept) +
                         QStringLiteral(" messages for chat ") + chatId_ + QStringLiteral(" (hasMore=") +
                         boolText(hasMore) + QStringLiteral(", surfaced=") + QString::number(added.size()) +
                         QStringLiteral(")"));
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self) co_return;
    if (failure) {
        Logger::error(QStringLiteral("📜 PRESERVE REFRESH: ") + *failure + QStringLiteral(" — falling back to full refresh"));
        // The retry happens here because C++ does not allow co_await inside a catch handler; the
        // handler only keeps the text. A full refresh also brings back the watch cancelled above,
        // through init.
        co_await refresh();
    } else if (empty) {
        co_await refresh();
    }
}

// Reads as many newest rows as are loaded and merges them by id, without adding or removing any.
// The test is hasMessageChanged, so other changed fields count as well as the download ones, and a
// read without differences leaves the state alone.
QCoro::Task<> PaginatedMessagesNotifier::refreshDownloadStatus() {
    const int n = int(loaded().size());
    // A window away from the newest rows reads its own rows again on every change.
    if (n == 0 || state().hasNewer) co_return;
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(session_, chatId_, n, 0);
        if (!self) co_return;
        QHash<QString, const Message*> byId;
        byId.reserve(qsizetype(rows.size()));
        for (const auto& m : rows) byId.insert(m.id, &m);
        const auto& current = loaded();
        const bool changed = std::any_of(current.begin(), current.end(), [&byId](const Message& m) {
            const Message* fresh = byId.value(m.id);
            return fresh && hasMessageChanged(m, *fresh);
        });
        if (changed) {
            std::vector<Message> next = current;
            for (auto& m : next) {
                // Once one row differs, each loaded row found in the read takes its stored copy,
                // including those that hasMessageChanged would call equal.
                if (const Message* fresh = byId.value(m.id)) m = *fresh;
            }
            const auto size = next.size();
            setState(state().copyWith({.messages = core::makeSharedList(std::move(next))}));
            Logger::info(QStringLiteral("📜 DOWNLOAD REFRESH: Updated ") + QString::number(size) +
                         QStringLiteral(" messages"));
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (failure && self) Logger::error(QStringLiteral("📜 DOWNLOAD REFRESH: Error: ") + *failure);
}

// One notifier exists per chat id. It is bound to the session it was built with, and watching the
// session provider means a new session gets a new notifier with an empty window instead of rows
// from the old database.
const core::NotifierFamily<PaginatedMessagesNotifier, QString> paginatedMessagesProvider(
    [](const core::ProviderRef& ref, const QString& chatId) {
        std::shared_ptr<ChatSession> session = ref.watch(chatSessionProvider);
        ref.keepAliveFor(PaginatedMessagesNotifier::kKeepAliveMs);
        return std::make_shared<PaginatedMessagesNotifier>(chatId, std::move(session));
    },
    core::Lifetime::autoDispose);

}  // namespace velm::chat
