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
    std::optional<QString> error;

    struct Changes {
        std::optional<MessageList> messages{};
        std::optional<bool> isLoading{};
        std::optional<bool> isLoadingMore{};
        std::optional<bool> hasMore{};
        std::optional<QString> error{};
    };
    // Given fields replace, others stay; the error is always the given one, so every copy
    // without an error clears it.
    PaginatedMessagesState copyWith(Changes changes) const;
};

// One chat's list: the newest page, older pages of 50 on demand with the next one read
// ahead, and a live window over the newest rows whose snapshots are merged at most once per
// 16 ms. Reads run on a later turn of the event loop; a result that arrives after dispose()
// is dropped, and work started by a disposed notifier touches nothing.
class PaginatedMessagesNotifier final : public core::StateNotifier<PaginatedMessagesState> {
public:
    static constexpr int kPageSize = 50;
    static constexpr qint64 kCoalesceMs = 16;
    static constexpr qint64 kKeepAliveMs = 300 * 1000;

    // Starts loading the first page.
    explicit PaginatedMessagesNotifier(QString chatId);
    ~PaginatedMessagesNotifier() override;

    const QString& chatId() const { return chatId_; }

    QCoro::Task<> loadMore();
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
    const std::vector<Message>& loaded() const { return *state().messages; }

    QString chatId_;
    std::shared_ptr<LiveQuery<std::vector<Message>>> watch_;
    std::optional<std::vector<Message>> preloaded_;
    bool preloading_ = false;
    bool moreAvailable_ = true;
    int offset_ = 0;
    core::TimerHandle coalesce_;
    std::optional<std::vector<Message>> pendingSnapshot_;
    std::optional<int> watchWindow_;
};

// One notifier per chat id: rebuilt from scratch after an account switch, kept for 300 s
// from its build even when nothing listens.
extern const core::NotifierFamily<PaginatedMessagesNotifier, QString> paginatedMessagesProvider;

}  // namespace velm::chat
