#include "velm_chat/providers/paginated_messages_provider.h"

#include "core/activity.h"
#include "core/async.h"
#include "velm_chat/database/chat_database.h"
#include "velm_chat/database/chat_session.h"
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

void sortNewestFirst(std::vector<Message>& rows) { std::stable_sort(rows.begin(), rows.end(), newerFirst); }

// One page of the chat, read on a later turn of the event loop from the database of the
// session it was asked under (none once that session ended). It touches no notifier, so a
// notifier disposed meanwhile is never reached.
QCoro::Task<std::vector<Message>> readPage(QString chatId, int limit, int offset) {
    const std::shared_ptr<ChatSession> session = ChatSession::current();
    co_await core::sleep(0);
    std::vector<Message> rows = ChatSession::dbOf(session).getMessagesForChat(chatId, limit, offset);
    co_return rows;
}

}  // namespace

PaginatedMessagesState PaginatedMessagesState::copyWith(Changes changes) const {
    PaginatedMessagesState next = *this;
    if (changes.messages) next.messages = std::move(*changes.messages);
    if (changes.isLoading) next.isLoading = *changes.isLoading;
    if (changes.isLoadingMore) next.isLoadingMore = *changes.isLoadingMore;
    if (changes.hasMore) next.hasMore = *changes.hasMore;
    next.error = std::move(changes.error);
    return next;
}

PaginatedMessagesNotifier::PaginatedMessagesNotifier(QString chatId)
    : StateNotifier(PaginatedMessagesState{}), chatId_(std::move(chatId)) {
    core::start(QStringLiteral("paginated messages: first page"), [this] { return init(); });
}

PaginatedMessagesNotifier::~PaginatedMessagesNotifier() = default;

int PaginatedMessagesNotifier::windowSize(int loaded) {
    if (loaded <= 0) return kPageSize;
    return ((loaded + kPageSize - 1) / kPageSize) * kPageSize;
}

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

void PaginatedMessagesNotifier::dispose() {
    cancelWatch();
    StateNotifier::dispose();
}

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
        std::vector<Message> rows = co_await readPage(chatId_, kPageSize, 0);
        if (!self || !mounted()) co_return;
        const int count = int(rows.size());
        offset_ = count;
        moreAvailable_ = count >= kPageSize;
        setState(state().copyWith({.messages = core::makeSharedList(std::move(rows)),
                                   .isLoading = false,
                                   .hasMore = count >= kPageSize}));
        subscribeToUpdates();
        if (moreAvailable_) startPreload();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure || !self) co_return;
    setState(state().copyWith({.isLoading = false, .error = *failure}));
}

void PaginatedMessagesNotifier::subscribeToUpdates() {
    const int n = int(loaded().size());
    cancelWatch();
    watchWindow_ = windowSize(n);
    watch_ = ChatSession::requireDb().watchMessagesForChat(chatId_, *watchWindow_);
    LiveQuery<std::vector<Message>>* query = watch_.get();
    connect(query, &LiveQueryBase::changed, this, [this, query]() { onSnapshot(query->value()); });
    // The live query delivers its whole result on subscription as well.
    if (!query->lastError()) onSnapshot(query->value());
}

void PaginatedMessagesNotifier::onSnapshot(const std::vector<Message>& snapshot) {
    if (!mounted()) return;
    pendingSnapshot_ = snapshot;
    if (!coalesce_.isActive()) coalesce_ = core::clock().singleShot(kCoalesceMs, [this]() { applyPendingSnapshot(); });
}

void PaginatedMessagesNotifier::applyPendingSnapshot() {
    auto snapshot = std::move(pendingSnapshot_);
    pendingSnapshot_.reset();
    if (snapshot && mounted()) applyWatchSnapshot(*snapshot);
}

void PaginatedMessagesNotifier::applyWatchSnapshot(const std::vector<Message>& snapshot) {
    const auto& rows = loaded();
    QSet<QString> loadedIds;
    loadedIds.reserve(qsizetype(rows.size()));
    for (const auto& m : rows) loadedIds.insert(m.id);
    const Message* tail = rows.empty() ? nullptr : &rows.back();
    std::vector<Message> fresh;
    for (const auto& m : snapshot) {
        if (loadedIds.contains(m.id)) continue;
        const bool atOrAboveTail = !tail || m.sequenceNumber > tail->sequenceNumber ||
                                   (m.sequenceNumber == tail->sequenceNumber && !m.createdAt.isBefore(tail->createdAt));
        if (atOrAboveTail) fresh.push_back(m);
    }
    if (!fresh.empty()) {
        std::vector<Message> next = fresh;
        next.insert(next.end(), rows.begin(), rows.end());
        sortNewestFirst(next);
        offset_ = int(next.size());
        setState(state().copyWith({.messages = core::makeSharedList(std::move(next))}));
        Logger::info(QStringLiteral("WATCH_SNAPSHOT: surfaced ") + QString::number(fresh.size()) +
                     QStringLiteral(" new rows for chat ") + chatId_ + QStringLiteral(" — ids=") +
                     shortIds(idsOf(fresh)));
    }
    updateExistingMessages(snapshot);
    ensureWatchWindow();
}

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
    if (resort) sortNewestFirst(*next);
    setState(state().copyWith({.messages = core::makeSharedList(std::move(*next))}));
}

void PaginatedMessagesNotifier::ensureWatchWindow() {
    if (!mounted() || !watch_ || windowSize(int(loaded().size())) == watchWindow_) return;
    subscribeToUpdates();
}

QCoro::Task<> PaginatedMessagesNotifier::preloadNextBatch() {
    if (preloading_ || !moreAvailable_) co_return;
    preloading_ = true;
    const int o = offset_;
    Logger::info(QStringLiteral("PRELOAD: Starting preload at offset ") + QString::number(o));
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(chatId_, kPageSize, o);
        if (!self) co_return;
        if (offset_ != o) {
            Logger::info(QStringLiteral("PRELOAD: Offset changed during preload, discarding results"));
            preloaded_.reset();
            preloading_ = false;
            co_return;
        }
        if (rows.empty()) {
            moreAvailable_ = false;
            preloaded_.reset();
            Logger::info(QStringLiteral("PRELOAD: No more messages to preload"));
        } else {
            const int count = int(rows.size());
            preloaded_ = std::move(rows);
            moreAvailable_ = count >= kPageSize;
            Logger::info(QStringLiteral("PRELOAD: Preloaded ") + QString::number(count) + QStringLiteral(" messages"));
        }
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!self) co_return;
    if (failure) {
        Logger::error(QStringLiteral("PRELOAD: Error preloading: ") + *failure);
        preloaded_.reset();
    }
    preloading_ = false;
}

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
        offset_ = int(next.size());
        setState(state().copyWith({.messages = core::makeSharedList(std::move(next)), .hasMore = moreAvailable_}));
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
        std::vector<Message> rows = co_await readPage(chatId_, kPageSize, n);
        if (!self) co_return;
        const int count = int(rows.size());
        Logger::info(QStringLiteral("📜 FALLBACK: Got ") + QString::number(count) + QStringLiteral(" messages from DB"));
        if (rows.empty()) {
            moreAvailable_ = false;
            offset_ = n;
            setState(state().copyWith({.isLoadingMore = false, .hasMore = false}));
            Logger::info(QStringLiteral("📜 FALLBACK: No more messages, hasMore=false"));
        } else {
            std::vector<Message> next = appendDistinct(loaded(), rows);
            moreAvailable_ = count >= kPageSize;
            preloaded_.reset();
            offset_ = int(next.size());
            setState(state().copyWith({.messages = core::makeSharedList(std::move(next)),
                                       .isLoadingMore = false,
                                       .hasMore = count >= kPageSize}));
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

QCoro::Task<> PaginatedMessagesNotifier::loadUpToCount(int count) {
    if (int(loaded().size()) >= count || state().isLoading || state().isLoadingMore) co_return;
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(chatId_, count, 0);
        if (!self || !mounted()) co_return;
        const int read = int(rows.size());
        if (read <= int(loaded().size())) co_return;
        preloaded_.reset();
        offset_ = read;
        moreAvailable_ = read >= count;
        setState(state().copyWith({.messages = core::makeSharedList(std::move(rows)), .hasMore = read >= count}));
        ensureWatchWindow();
        if (moreAvailable_) startPreload();
    } catch (...) {
        failure = core::currentExceptionText();
    }
    if (!failure || !self) co_return;
    Logger::error(QStringLiteral("LOAD_UP_TO: Error loading ") + QString::number(count) + QStringLiteral(" messages: ") +
                  *failure);
}

std::optional<int> PaginatedMessagesNotifier::storedIndexOf(const QString& messageId) const {
    try {
        return ChatSession::requireDb().rowsNewerThan(chatId_, messageId);
    } catch (...) {
        Logger::warning(QStringLiteral("Could not place message ") + messageId + QStringLiteral(": ") +
                        core::currentExceptionText());
        return std::nullopt;
    }
}

QCoro::Task<> PaginatedMessagesNotifier::refresh() {
    if (loaded().empty()) setState(state().copyWith({.isLoading = true}));
    preloaded_.reset();
    preloading_ = false;
    moreAvailable_ = true;
    offset_ = 0;
    // A snapshot of the old window still waiting must not land on the fresh page either.
    cancelWatch();
    co_await init();
}

QCoro::Task<> PaginatedMessagesNotifier::refreshPreservingLoadedWindow() {
    const int n = int(loaded().size());
    if (n == 0) {
        co_await refresh();
        co_return;
    }
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    bool empty = false;
    try {
        cancelWatch();
        preloaded_.reset();
        preloading_ = false;
        std::vector<Message> rows = co_await readPage(chatId_, n + 1, 0);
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
        co_await refresh();
    } else if (empty) {
        co_await refresh();
    }
}

QCoro::Task<> PaginatedMessagesNotifier::refreshDownloadStatus() {
    const int n = int(loaded().size());
    if (n == 0) co_return;
    QPointer<PaginatedMessagesNotifier> self(this);
    std::optional<QString> failure;
    try {
        std::vector<Message> rows = co_await readPage(chatId_, n, 0);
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

const core::NotifierFamily<PaginatedMessagesNotifier, QString> paginatedMessagesProvider(
    [](const core::ProviderRef& ref, const QString& chatId) {
        ref.watch(chatSessionProvider);
        ref.keepAliveFor(PaginatedMessagesNotifier::kKeepAliveMs);
        return std::make_shared<PaginatedMessagesNotifier>(chatId);
    },
    core::Lifetime::autoDispose);

}  // namespace velm::chat
