#pragma once

#include "core/clock.h"
#include "core/providers.h"
#include "core/state_notifier.h"
#include "velm_chat/database/live_query.h"
#include "velm_chat/providers/database_provider.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The stored rows of one chat on screen, newest first (sequence number, then creation
// time, both descending).
struct PaginatedMessagesState {
    MessageList messages = core::emptySharedList<Message>();
    bool isLoading = true;
    bool isLoadingMore = false;
    bool hasMore = true;
    // The window ends before the conversation's newest rows (it was read around a row deep
    // in the history): newer pages are read as the list nears its head, and arrivals are
    // not surfaced in it.
    bool hasNewer = false;
    std::optional<QString> error;

    struct Changes {
        std::optional<MessageList> messages{};
        std::optional<bool> isLoading{};
        std::optional<bool> isLoadingMore{};
        std::optional<bool> hasMore{};
        std::optional<bool> hasNewer{};
        std::optional<QString> error{};
    };
    // Given fields replace, others stay; the error is always the given one, so every copy
    // without an error clears it.
    PaginatedMessagesState copyWith(Changes changes) const;
};

// One chat's list: the newest page, older pages of 50 on demand with the next one read
// ahead, and a live window over the newest rows whose snapshots are merged at most once per
// 16 ms. A window read around a row anywhere in the history (a jump, the reading position)
// grows by pages both ways and follows its own rows' changes; reaching the newest row joins
// the live window again. Every read seeks its place in the index, so a page costs the same
// at any depth. Reads run on a later turn of the event loop; a result that arrives after dispose()
// is dropped, and work started by a disposed notifier touches nothing.
class PaginatedMessagesNotifier final : public core::StateNotifier<PaginatedMessagesState> {
public:
    static constexpr int kPageSize = 50;
    static constexpr qint64 kCoalesceMs = 16;
    static constexpr qint64 kKeepAliveMs = 300 * 1000;

    // Starts loading the first page.
    // Reads and follows the chat in the session's database only (none once it has ended).
    PaginatedMessagesNotifier(QString chatId, std::shared_ptr<ChatSession> session);
    ~PaginatedMessagesNotifier() override;

    const QString& chatId() const { return chatId_; }

    static constexpr int kAroundRows = 50;
    // The most rows a window holds: a page read at one end lets as many go at the other,
    // so what each page costs never grows with how far the user has scrolled.
    static constexpr int kMaxRows = 400;

    QCoro::Task<> loadMore();
    // The next page towards the newest row, when the window ends before it.
    QCoro::Task<> loadNewer();
    // Replaces the window with the message and kAroundRows on either side of it (fewer at
    // an end), or, for a message near enough the newest row for one window to hold both,
    // with every row from the newest down to kAroundRows past it; answers whether the
    // message is a shown row of this chat. A message already in the window leaves it as it is.
    QCoro::Task<bool> loadAround(QString messageId);
    // The newest `count` rows (the window joins the newest rows if it had left them).
    QCoro::Task<> loadUpToCount(int count);
    // The message's index among the stored rows, newest first; none when it is not stored
    // in this chat (or the database cannot answer).
    std::optional<int> storedIndexOf(const QString& messageId) const;
    QCoro::Task<> refresh();
    QCoro::Task<> refreshPreservingLoadedWindow();
    QCoro::Task<> refreshDownloadStatus();
    void dispose() override;

    // For n loaded rows: 50 for none, else n rounded up to a multiple of 50.
    static int windowSize(int loaded);
    // Whether a newer copy of a loaded row must replace it on screen.
    static bool hasMessageChanged(const Message& old, const Message& next);
    // The loaded rows, then each incoming row whose id is new, in incoming order.
    static std::vector<Message> appendDistinct(const std::vector<Message>& loaded, const std::vector<Message>& incoming);

    // What the tests and the bench look at.
    std::optional<int> watchWindow() const { return watchWindow_; }
    int offset() const { return offset_; }
    bool hasPreloadedBatch() const { return preloaded_.has_value(); }
    bool isPreloading() const { return preloading_; }

private:
    QCoro::Task<> init();
    void subscribeToUpdates();
    void onSnapshot(const std::vector<Message>& snapshot);
    void applyPendingSnapshot();
    void applyWatchSnapshot(const std::vector<Message>& snapshot);
    void updateExistingMessages(const std::vector<Message>& snapshot);
    void ensureWatchWindow();
    QCoro::Task<> preloadNextBatch();
    void startPreload();
    void cancelWatch();
    void setWindow(std::vector<Message> rows, bool hasMore, bool hasNewer);
    // Past kMaxRows, the newest rows go (answers whether any went).
    static bool dropNewestBeyondCap(std::vector<Message>& rows);
    QCoro::Task<bool> readWindowAround(QString messageId);
    const std::vector<Message>& loaded() const { return *state().messages; }

    QString chatId_;
    std::shared_ptr<ChatSession> session_;
    std::shared_ptr<LiveQuery<std::vector<Message>>> watch_;
    std::optional<std::vector<Message>> preloaded_;
    bool preloading_ = false;
    bool loadingNewer_ = false;
    bool moreAvailable_ = true;
    int offset_ = 0;
    core::TimerHandle coalesce_;
    std::optional<std::vector<Message>> pendingSnapshot_;
    std::optional<int> watchWindow_;
    // The first and last rows the live query of a window away from the newest rows follows.
    QString watchedHead_;
    QString watchedTail_;
    // Bumped whenever the window is replaced: a read begun on an older window is dropped.
    int generation_ = 0;
};

// One notifier per chat id: rebuilt from scratch after an account switch, kept for 300 s
// from its build even when nothing listens.
extern const core::NotifierFamily<PaginatedMessagesNotifier, QString> paginatedMessagesProvider;

}  // namespace velm::chat
