#pragma once

#include "velm_chat/services/session/signed_in_user.h"
#include "velm_chat/services/sync/sync_cursor.h"
#include "velm_chat/services/sync/sync_hooks.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class ChatSession;
class RowIngest;
class SentStatusRefresh;
class SyncBackend;

// One catch-up pass: the rows the realtime channel missed, read from the user's cursor and
// fed to the ingest, the edits of recent received texts, and the status of the user's own
// sent messages. Passes are started through SyncCoordinator, never directly.
class CatchUpSync {
public:
    static constexpr int kPageSize = 200;
    // A pass reads on while its pages come back full and passed whole, up to this many
    // pages and within the processing budget.
    static constexpr int kMaxPagesPerPass = 25;
    static constexpr qint64 kProcessingBudgetMs = 36000;
    static constexpr int kEditBatchSize = 100;
    static constexpr qint64 kEditBatchTimeoutMs = 20000;
    static constexpr qint64 kTombstoneAgeDays = 30;

    struct Hooks {
        AuthWait waitForAuth;
        OwnJoinedAtLookup ownJoinedAt;
        ClearedChatCheck clearedAfter;
        // The local chats rebuilt from the user's server memberships; awaited at the end.
        std::function<QCoro::Task<>()> syncMembership;
        // The delivery health audit, started without waiting.
        std::function<void(QString userId)> deliveryDiagnostics;
        // Whether the messaging stack that runs this pass was disposed: its ingest stores
        // nothing more, so its pass stops where it is, for whoever signed in meanwhile.
        std::function<bool()> ownerDisposed;
    };

    // Every reference must outlive the pass.
    CatchUpSync(SyncBackend& backend, RowIngest& ingest, StoredRowMerge& merge, SentStatusRefresh& sentStatus,
                SignedInUserSource signedInUser, Hooks hooks = {});
    ~CatchUpSync();

    // False without a user, while the user is blocked, or when the pass failed; true
    // otherwise, also when single rows were skipped or paused.
    QCoro::Task<bool> syncMessages();

private:
    struct Incoming {
        int fresh = 0;
        int skipped = 0;
    };
    // One page read from the cursor and fed to the ingest; readOn holds the advanced cursor
    // when the page was full and every row of it was passed.
    struct Page {
        Incoming counts;
        qint64 startedMs = 0;
        std::optional<SyncCursor> readOn;
    };
    QCoro::Task<Incoming> syncIncoming(QString userId);
    QCoro::Task<Page> syncPage(QString userId, SyncCursor cursor, std::shared_ptr<ChatSession> session,
                               std::function<bool()> ownerChanged, std::optional<qint64> startedAt);
    QCoro::Task<> catchUpEdits(QString userId);
    void pruneTombstonesOnce();
    bool disposed() const;

    SyncBackend& backend_;
    RowIngest& ingest_;
    StoredRowMerge& merge_;
    SentStatusRefresh& sentStatus_;
    SignedInUserSource signedInUser_;
    Hooks hooks_;
    bool tombstonesPruned_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velm::chat
