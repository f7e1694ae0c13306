// The realtime side of MessageService: the messages channel with its four row-change
// listeners, its status handlers, the 30 s heartbeat and the reconnect with back-off, the
// private receipts inbox, and the periodic reconciliation and sync timers.
#include "velm_chat/services/messaging/message_service.h"
#include "core/json_number.h"

#include "core/async.h"
#include "velm_chat/services/data/active_chat_manager.h"
#include "velm_chat/services/data/database_service.h"
#include "velm_chat/services/encryption/encryption_service.h"
#include "velm_chat/services/messaging/message_channels.h"
#include "velm_chat/services/inbound/receiving_seams.h"
#include "velm_chat/services/session/device_removal.h"
#include "velm_chat/services/status/message_status_manager.h"
#include "velm_chat/services/status/read_receipt_broadcast_service.h"
#include "velm_chat/utils/logger.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velm::chat {

using supabase::ChannelStatus;
using supabase::PostgresChangeEvent;
using supabase::PostgresChangePayload;

namespace {

// Used for spans such as the age of a join or of the last payload, which a change of the wall
// clock must not stretch or shrink.
qint64 monotonicNow() { return core::clock().monotonicMs(); }

QString channelNameFor(const QString& userId) { return QStringLiteral("messages_") + userId; }

// afterEpoch belongs to the service: it runs only while the service still lives.
QCoro::Task<> applyRemoteEpoch(std::shared_ptr<EncryptionService> encryption, QString conversationId, QString userId,
                               qint64 epoch, std::weak_ptr<bool> serviceAlive, std::function<void(QString)> afterEpoch) {
    // A failed refresh is only logged and afterEpoch still runs. The shared pointer keeps the
    // encryption service alive over the wait, whatever happens to the messaging service.
    try {
        co_await encryption->onRemoteGroupEpochInserted(conversationId, userId, epoch);
    } catch (...) {
        Logger::warning(QStringLiteral("⚠️ Group epoch refresh failed for ") + conversationId + QStringLiteral(": ") +
                        core::currentExceptionText());
    }
    // The flag is tested as well as the pointer: a coroutine of the service that is still waiting
    // can hold a strong copy, so a successful lock alone does not prove that the service lives.
    const std::shared_ptr<bool> alive = serviceAlive.lock();
    if (!alive || !*alive) co_return;
    // The new key may open what did not decrypt before.
    if (afterEpoch) afterEpoch(conversationId);
}

// This and the next two wrappers catch everything because they are started detached, with no
// caller to receive an exception. They do not own the pointer: the sync object must outlive the
// run.
QCoro::Task<> runPeriodicSync(MessageSync* sync) {
    try {
        co_await sync->requestSync();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Periodic sync failed: ") + core::currentExceptionText());
    }
}

QCoro::Task<> runReconciliation(MessageSync* sync) {
    try {
        co_await sync->reconcileMessageStatuses();
    } catch (...) {
        Logger::error(QStringLiteral("❌ Status reconciliation failed: ") + core::currentExceptionText());
    }
}

QCoro::Task<> runPostSubscribeSync(MessageSync* sync) {
    try {
        co_await sync->requestSync();
    } catch (...) {
        Logger::warning(QStringLiteral("▶️ POST_SUBSCRIBE_SYNC: failed: ") + core::currentExceptionText());
    }
}

// The sender removed the row from the backend: it goes here too, with its media, unless
// the account or chat session changed meanwhile. The open chat's list is read again: its
// live query keeps rows that went from the database.
QCoro::Task<> removeDeletedRow(DatabaseService* data, MessageStatusManager* status, AccountSessionTag owner, QString id,
                               QString chatId, std::function<void(const QString&)> refreshOpenChat) {
    // The tag was taken when the delete event arrived. If another session is in force by the time
    // this runs, the id must not be deleted from its database.
    if (!status->stillOwns(owner)) co_return;
    try {
        co_await data->hardDeleteMessage(id);
    } catch (...) {
        Logger::warning(QStringLiteral("🗑️ REALTIME: could not remove ") + id + QStringLiteral(": ") +
                        core::currentExceptionText());
        // The row may still be stored, so there is nothing new for the open chat to show.
        co_return;
    }
    // Tested again because the session can change during the delete, and the refresh would then
    // reach into another account's open chat.
    if (!status->stillOwns(owner)) co_return;
    if (refreshOpenChat && ActiveChatManager::instance().currentChatId() == chatId) refreshOpenChat(chatId);
}

}  // namespace

bool MessageService::messagesChannelJoined() const { return messagesChannel_ && messagesChannel_->isJoined(); }

// Called by the row listeners and by the receipts broadcast. A payload proves that the connection
// carries data, so the back-off starts again from its shortest wait. The stored time feeds the
// heartbeat's log line, not its decision to rebuild.
void MessageService::markSubscriptionActive() {
    lastRealtimePayloadAt_ = monotonicNow();
    reconnectAttempts_ = 0;
}

// Replaces the held channel with a new one for this user. The listeners are attached before
// subscribe, and kind is bound into the status callback, so each later report of this channel is
// handled as the first join, reconnect or resume it was built for.
void MessageService::buildMessagesChannel(const QString& userId, ChannelKind kind) {
    // Never two: whatever channel is held is left first.
    if (messagesChannel_) detachMessagesChannel();
    // Marks a new channel generation. A reconnect sleeping through its back-off compares this
    // number to notice that someone else built a channel, and the join handler uses it to
    // recognise a repeated join of the same channel.
    ++channelTurn_;
    auto channel = deps_.channels->channel(channelNameFor(userId), false);
    std::weak_ptr<bool> alive = alive_;
    channel->onPostgresChanges(PostgresChangeEvent::insert, QStringLiteral("messages"),
                               [this, alive](const PostgresChangePayload& payload) {
                                   if (!alive.lock()) return;
                                   markSubscriptionActive();
                                   if (!inbound_) {
                                       Logger::warning(QStringLiteral("📡 REALTIME: INSERT dropped — no inbound handler"));
                                       return;
                                   }
                                   inbound_->handleIncomingMessage(payload.newRecord);
                               });
    channel->onPostgresChanges(PostgresChangeEvent::update, QStringLiteral("messages"),
                               [this, alive](const PostgresChangePayload& payload) {
                                   if (!alive.lock()) return;
                                   markSubscriptionActive();
                                   if (!inbound_) {
                                       Logger::warning(QStringLiteral("📡 REALTIME: UPDATE dropped — no inbound handler"));
                                       return;
                                   }
                                   inbound_->routeMessagesTableUpdate(payload.newRecord, payload.oldRecord);
                               });
    channel->onPostgresChanges(PostgresChangeEvent::remove, QStringLiteral("messages"),
                               [this, alive](const PostgresChangePayload& payload) {
                                   if (!alive.lock()) return;
                                   markSubscriptionActive();
                                   onMessageRowDeleted(payload.oldRecord);
                               });
    // This listener and the next pass on the user the channel was built for, captured by value,
    // not whoever is signed in when the row arrives.
    channel->onPostgresChanges(PostgresChangeEvent::insert, QStringLiteral("group_encryption_epochs"),
                               [this, alive, userId](const PostgresChangePayload& payload) {
                                   if (!alive.lock()) return;
                                   markSubscriptionActive();
                                   onGroupEpochInserted(payload.newRecord, userId);
                               });
    channel->onPostgresChanges(PostgresChangeEvent::insert, QStringLiteral("group_peer_rekey_signals"),
                               [this, alive, userId](const PostgresChangePayload& payload) {
                                   if (!alive.lock()) return;
                                   markSubscriptionActive();
                                   if (peerRekey_.onSignal) peerRekey_.onSignal(payload.newRecord, userId);
                               });
    // Must be set before subscribe: onChannelStatus drops reports from a channel that is not the
    // held one, so a status delivered during the call would otherwise be lost.
    messagesChannel_ = channel;
    channelJoinStartedAt_ = monotonicNow();
    // The callback is handed to the channel itself, so a strong pointer in it could form a cycle
    // that keeps a detached channel alive. If the channel is gone, the lock gives null and
    // onChannelStatus ignores the report.
    std::weak_ptr<MessageChannel> weakChannel = channel;
    channel->subscribe([this, alive, weakChannel, kind](ChannelStatus status, const std::optional<QString>& error) {
        if (!alive.lock()) return;
        auto reporting = weakChannel.lock();
        onChannelStatus(reporting, kind, status, error);
    });
}

// Needs nothing but the id from the deleted row; the conversation is looked up in the local copy.
// A message that is not stored here is skipped, so a repeated event does nothing once the row is
// gone.
void MessageService::onMessageRowDeleted(const QJsonObject& oldRow) {
    const QString id = oldRow.value(QStringLiteral("id")).toString();
    if (id.isEmpty()) return;
    const std::optional<Message> stored = databaseService_.getMessageById(id);
    if (!stored) return;
    Logger::info(QStringLiteral("🗑️ REALTIME: message ") + id + QStringLiteral(" was deleted for everyone — removing it here"));
    // Taken now, together with the lookup, so that the coroutine can tell whether the session
    // changed after the event.
    const AccountSessionTag owner = statusManager_->ownerNow();
    core::start(removeDeletedRow(&databaseService_, statusManager_.get(), owner, id, stored->conversationId,
                                 deps_.refreshOpenChat),
                QStringLiteral("deleted message"));
}

// A row without a text conversation id or a whole-number epoch is dropped without a log entry. The
// rest runs detached, holding copies of the hook and its own reference to the encryption service.
void MessageService::onGroupEpochInserted(const QJsonObject& row, const QString& userId) {
    const QJsonValue conv = row.value(QStringLiteral("conversation_id"));
    const QJsonValue epochValue = row.value(QStringLiteral("epoch"));
    const auto epoch = core::jsonInteger(epochValue);
    if (!conv.isString() || !epoch) return;
    core::start(applyRemoteEpoch(deps_.encryption(), conv.toString(), userId, *epoch, alive_, peerRekey_.afterRemoteEpoch),
                QStringLiteral("remote group epoch"));
}

// Turns the reports of the held channel into follow-up work: a join triggers catching up, a close
// or an error starts a reconnect, and a timeout is left alone. kind stays that of the build, so a
// channel that rejoins by itself reports the same kind again.
void MessageService::onChannelStatus(const std::shared_ptr<MessageChannel>& channel, ChannelKind kind,
                                     ChannelStatus status, const std::optional<QString>& error) {
    const QString name = supabase::channelStatusName(status);
    // Without this test a late close from a replaced channel would start a reconnect and tear down
    // its working successor.
    if (!channel || channel != messagesChannel_) {
        Logger::debug(QStringLiteral("📡 REALTIME: ignoring ") + name + QStringLiteral(" from a retired channel"));
        return;
    }
    Logger::info(QStringLiteral("📡 REALTIME STATUS: ") + name +
                 (kind == ChannelKind::resume ? QStringLiteral(" (post-resume)") : QString()));
    if (error) Logger::error(QStringLiteral("❌ REALTIME ERROR: ") + *error);
    // The server closes a removed device's channels and refuses their joins.
    if (error && device_removal::isRemovalRefusal(*error)) {
        if (const std::optional<QString> user = currentUserId()) device_removal::report(*user);
    }
    switch (status) {
    case ChannelStatus::subscribed:
        if (kind == ChannelKind::reconnect) {
            // Only a joined channel counts as reconnected, and only it ends the back-off.
            Logger::info(QStringLiteral("✅ RECONNECT: Subscription successfully reconnected"));
            reconnectAttempts_ = 0;
            // Runs for reconnect joins only, not for a first join or a resume.
            if (peerRekey_.catchUp) {
                if (const auto user = currentUserId()) peerRekey_.catchUp(*user);
            }
        }
        if (kind == ChannelKind::resume) {
            Logger::info(QStringLiteral("✅ REALTIME: Re-subscribed after lifecycle resume"));
        } else {
            Logger::info(QStringLiteral("✅ REALTIME: Subscribed — message INSERTs (RLS-scoped, DMs + groups)"));
        }
        // Rows written while the channel was down never come over it: every join but the
        // first one of an initialize (which runs its own backfill) is followed by a pass.
        if (kind != ChannelKind::firstJoin || joinedChannelTurn_ == channelTurn_) {
            if (sync_) core::start(runPostSubscribeSync(sync_), QStringLiteral("post-subscribe sync"));
        }
        joinedChannelTurn_ = channelTurn_;
        // exchange returns the old value, so the very first join only sets the flag and later ones
        // call the hook. The flag is set even when no hook is installed.
        if (std::exchange(everJoined_, true) && onRealtimeRejoined_) onRealtimeRejoined_();
        return;
    case ChannelStatus::closed:
        // Suspending closes the channel on purpose, and a reconnect here would open it again in
        // the background.
        if (isSuspended_) {
            Logger::info(QStringLiteral("⏸️ REALTIME: closed (lifecycle suspend) — not reconnecting"));
            return;
        }
        if (kind == ChannelKind::firstJoin) {
            Logger::warning(QStringLiteral("⚠️ REALTIME: Channel closed — reconnecting immediately"));
        } else {
            Logger::warning(QStringLiteral("⚠️ REALTIME: Channel closed — reconnecting"));
        }
        core::start(reconnectSubscription(), QStringLiteral("realtime reconnect"));
        return;
    case ChannelStatus::channelError:
        if (isSuspended_) return;
        if (kind == ChannelKind::firstJoin) {
            Logger::error(QStringLiteral("❌ REALTIME: Channel error — reconnecting immediately"));
        } else {
            Logger::error(QStringLiteral("❌ REALTIME: Channel error — reconnecting"));
        }
        core::start(reconnectSubscription(), QStringLiteral("realtime reconnect"));
        return;
    case ChannelStatus::timedOut:
        return;  // the heartbeat repairs it
    }
}

// Restarts the timer and the not-joined measurement. A reconnect passes true, as its new channel
// has not joined yet and clearing the count would keep the back-off at its first step.
void MessageService::startSubscriptionHeartbeat(bool keepAttempts) {
    heartbeatTimer_.cancel();
    notJoinedSince_.reset();
    if (!keepAttempts) reconnectAttempts_ = 0;
    Logger::info(QStringLiteral("💓 Starting subscription heartbeat monitoring"));
    std::weak_ptr<bool> alive = alive_;
    heartbeatTimer_ = core::clock().repeating(kHeartbeatMs, [this, alive] {
        if (alive.lock()) checkSubscriptionHealth();
    });
}

// One heartbeat tick. The channel is rebuilt only when every test below has passed; each early
// return leaves the decision to the next tick. Returns that clear notJoinedSince_ start the
// measurement over, while those that keep it let the outage go on ageing.
void MessageService::checkSubscriptionHealth() {
    if (isDisposed_) return;
    if (isSuspended_ || !deps_.inForeground()) {
        // Time spent suspended or in the background does not count as an outage; otherwise the
        // first tick after coming back could rebuild at once.
        notJoinedSince_.reset();
        return;
    }
    // Stands before the returns below so that the inbox is looked after even while the messages
    // channel is healthy or being reconnected.
    ensureReceiptsInbox();
    // A running reconnect or a pending retry already owns the repair. A second one from here would
    // compete with its back-off.
    if (isReconnecting_ || reconnectRetryTimer_.isActive()) {
        notJoinedSince_.reset();
        return;
    }
    if (messagesChannelJoined()) {
        if (notJoinedSince_) {
            Logger::info(QStringLiteral("💚 HEARTBEAT: subscription recovered without a rebuild"));
            notJoinedSince_.reset();
        }
        reconnectAttempts_ = 0;
        return;
    }
    const qint64 now = monotonicNow();
    // The first bad tick only records the time. The age is then 0, which is inside the grace
    // period, so a rebuild comes on a later tick at the earliest.
    if (!notJoinedSince_) notJoinedSince_ = now;
    // The repair is put off but notJoinedSince_ keeps its value, so the time during the call
    // counts and the rebuild can follow on the first tick after it.
    if (const auto call = deps_.activeCallId()) {
        Logger::debug(QStringLiteral("💓 HEARTBEAT: channel not joined but call ") + *call +
                      QStringLiteral(" is active — deferring repair"));
        return;
    }
    // Measured from the latest subscribe, not from the first bad tick, so a channel built a moment
    // ago gets its full time to join.
    if (channelJoinStartedAt_ && now - *channelJoinStartedAt_ < kNotJoinedGraceMs) {
        Logger::debug(QStringLiteral("💓 HEARTBEAT: join in flight — standing by"));
        return;
    }
    if (now - *notJoinedSince_ < kNotJoinedGraceMs) {
        Logger::debug(QStringLiteral("💓 HEARTBEAT: not joined yet — one more tick before repair"));
        return;
    }
    if (!hasTransport()) {
        Logger::info(QStringLiteral("📵 HEARTBEAT: no transport — deferring rebuild"));
        return;
    }
    const QString canPush = messagesChannel_ ? (messagesChannel_->isJoined() ? QStringLiteral("true") : QStringLiteral("false"))
                                             : QStringLiteral("null");
    const QString lastPayload = lastRealtimePayloadAt_
                                    ? QString::number((now - *lastRealtimePayloadAt_) / 1000) + QStringLiteral("s ago")
                                    : QStringLiteral("never");
    Logger::warning(QStringLiteral("⚠️ HEARTBEAT: realtime channel not joined for ") +
                    QString::number((now - *notJoinedSince_) / 1000) + QStringLiteral("s (channel=") +
                    (messagesChannel_ ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", canPush=") +
                    canPush + QStringLiteral(", lastPayload=") + lastPayload + QStringLiteral(") — rebuilding"));
    // The new channel gets its own measurement instead of inheriting the age of this outage.
    notJoinedSince_.reset();
    cleanupProcessedCache();
    core::start(reconnectSubscription(), QStringLiteral("realtime reconnect"));
}

// Leaves the held channel, waits out the back-off and builds a new one. It returns once the
// channel is built, not once it has joined; the join or its refusal arrives through
// onChannelStatus. isReconnecting_ lets one run at a time, so each exit must clear it, except
// where the service itself is gone.
QCoro::Task<> MessageService::reconnectSubscription() {
    if (isReconnecting_) {
        Logger::info(QStringLiteral("🔄 RECONNECT: Already reconnecting, skipping duplicate call"));
        co_return;
    }
    auto alive = alive_;
    isReconnecting_ = true;
    const auto userId = currentUserId();
    if (!userId) {
        Logger::warning(QStringLiteral("❌ RECONNECT: No current user"));
        // No retry is scheduled without a user; a later heartbeat or another caller has to start
        // again.
        isReconnecting_ = false;
        co_return;
    }
    if (!hasTransport()) {
        Logger::info(QStringLiteral("🔄 RECONNECT: offline (no transport) — deferring 5s"));
        // Being offline is not counted as an attempt and leaves the held channel in place. The
        // flag is cleared first, as the retry would otherwise be turned away as a duplicate.
        isReconnecting_ = false;
        scheduleReconnectRetry(kOfflineReconnectDeferMs);
        co_return;
    }
    const int attempt = ++reconnectAttempts_;
    bool failed = false;
    QString failure;
    try {
        Logger::info(QStringLiteral("🔄 RECONNECT: Attempting reconnection (attempt ") + QString::number(attempt) +
                     QStringLiteral(")"));
        detachMessagesChannel();
        // Read after the detach, so that only a change made during the sleep shows up as a
        // difference.
        const quint64 turn = channelTurn_;
        // Two seconds per attempt with a ceiling: attempt 1 waits 2 s, attempt 5 waits 10 s, and
        // from attempt 15 on it stays at 30 s.
        const qint64 backoffMs = std::min(2 * attempt, 30) * 1000LL;
        co_await core::sleep(backoffMs);
        // The flag is left as it is here, because it is a member and the service no longer exists.
        if (!*alive) co_return;
        // Someone else, such as a resume, built a channel meanwhile. Going on would detach that
        // channel, since buildMessagesChannel leaves whatever is held.
        if (turn != channelTurn_) {
            Logger::info(QStringLiteral("🔄 RECONNECT: aborted — the channel changed hands during backoff"));
            isReconnecting_ = false;
            co_return;
        }
        if (isDisposed_ || isSuspended_) {
            Logger::info(QStringLiteral("🔄 RECONNECT: aborted — state changed during backoff"));
            isReconnecting_ = false;
            co_return;
        }
        // After a sign-out or a switch of accounts the channel would carry the wrong user's name
        // and listeners.
        const auto userNow = currentUserId();  // current-session: compared with the user the reconnect is for
        if (!userNow || *userNow != *userId) {
            Logger::info(QStringLiteral("🔄 RECONNECT: aborted — user changed during backoff"));
            isReconnecting_ = false;
            co_return;
        }
        buildMessagesChannel(*userNow, ChannelKind::reconnect);
        // The attempt still counts until the channel joins: a server that is away refuses
        // every join, and each refusal then waits longer (2, 4, ... 30 s).
        startSubscriptionHeartbeat(true);
        Logger::info(QStringLiteral("🔄 RECONNECT: channel rebuilt (attempt ") + QString::number(attempt) +
                     QStringLiteral(") — waiting for the join"));
        // A retry still pending from an earlier failure would only tear down the channel just
        // built.
        reconnectRetryTimer_.cancel();
    } catch (...) {
        failed = true;
        failure = core::currentExceptionText();
    }
    if (!*alive) co_return;
    if (failed) {
        Logger::error(QStringLiteral("❌ RECONNECT: Failed to reconnect (attempt ") + QString::number(attempt) +
                      QStringLiteral("): ") + failure);
        // Reached when the rebuild itself throws; a refused join does not come here. Attempt 1
        // retries after 5 s, attempt 3 after 15 s, attempt 12 and later after 60 s. The next run
        // adds its own back-off, so after a failed attempt 1 the next channel is built about 5 + 4
        // = 9 s later.
        scheduleReconnectRetry(std::min(5 * attempt, 60) * 1000LL);
    }
    isReconnecting_ = false;
}

// Keeps a single pending retry: a new call replaces the old delay. While the timer is active the
// heartbeat does not start repairs of its own.
void MessageService::scheduleReconnectRetry(qint64 delayMs) {
    reconnectRetryTimer_.cancel();
    Logger::info(QStringLiteral("🔄 RECONNECT: retry scheduled in ") + QString::number(delayMs / 1000) +
                 QStringLiteral("s"));
    std::weak_ptr<bool> alive = alive_;
    reconnectRetryTimer_ = core::clock().singleShot(delayMs, [this, alive] {
        if (!alive.lock()) return;
        // reconnectSubscription tests these flags only after its back-off, when the old channel is
        // already detached, so they are tested before it is started.
        if (isDisposed_ || isSuspended_) return;
        core::start(reconnectSubscription(), QStringLiteral("realtime reconnect retry"));
    });
}

// Does nothing while the channel is joined. Otherwise it takes the ordinary reconnect, including
// its back-off of at least 2 s, and returns early if one is already running.
QCoro::Task<> MessageService::refreshConversationSubscription() {
    if (!currentUserId() || isDisposed_ || isSuspended_) co_return;
    if (messagesChannelJoined()) {
        Logger::info(QStringLiteral("🔄 Refresh skipped — realtime channel already joined"));
        co_return;
    }
    Logger::info(QStringLiteral("🔄 Refreshing message subscription"));
    co_await reconnectSubscription();
}

// The statuses are reconciled whether or not the channel has joined by then, as the refresh may
// have been skipped or the join may still be in flight.
QCoro::Task<> MessageService::quickRefreshSubscription() {
    auto alive = alive_;
    try {
        Logger::info(QStringLiteral("⚡ QUICK REFRESH: Refreshing subscription for immediate status sync"));
        co_await refreshConversationSubscription();
        // The service may have gone during the refresh, so the flag is read before sync_ is
        // touched.
        if (!*alive) co_return;
        if (sync_) co_await sync_->reconcileMessageStatuses();
        Logger::info(QStringLiteral("✅ QUICK REFRESH: Subscription refreshed and statuses synced"));
    } catch (...) {
        Logger::error(QStringLiteral("❌ QUICK REFRESH: Failed: ") + core::currentExceptionText());
    }
}

// A second call restarts the interval, unlike startPeriodicSync, which leaves a running timer
// alone. This timer also works in the background. sync_ is read at each tick, so it may be set
// after the start.
void MessageService::startStatusReconciliation() {
    reconciliationTimer_.cancel();
    Logger::info(QStringLiteral("🔍 Starting status reconciliation service"));
    std::weak_ptr<bool> alive = alive_;
    reconciliationTimer_ = core::clock().repeating(kReconciliationMs, [this, alive] {
        if (!alive.lock() || !sync_) return;
        core::start(runReconciliation(sync_), QStringLiteral("status reconciliation"));
    });
}

void MessageService::startPeriodicSync() {
    // Restarting here would push the next run back each time, and frequent calls could keep it
    // from ever firing.
    if (periodicSyncTimer_.isActive()) return;
    Logger::info(QStringLiteral("🔄 Starting periodic sync safety net (every 45s)"));
    std::weak_ptr<bool> alive = alive_;
    periodicSyncTimer_ = core::clock().repeating(kPeriodicSyncMs, [this, alive] {
        if (!alive.lock() || !sync_ || !deps_.inForeground()) return;
        core::start(runPeriodicSync(sync_), QStringLiteral("periodic sync"));
    });
}

// Brings the inbox to the wanted state and may be called repeatedly: each heartbeat in the
// foreground does so. A joined inbox or a recent join is left alone, an older one that has not
// joined is replaced, and failures simply wait for the next call.
void MessageService::ensureReceiptsInbox() {
    if (isDisposed_ || receiptsInboxDisabled_) return;
    std::optional<QString> userId;
    try {
        userId = currentUserId();
    } catch (...) {
        // A session that cannot be read is treated like no user: the next heartbeat asks again.
        return;
    }
    if (!userId) return;
    if (receiptsChannel_) {
        if (receiptsChannel_->isJoined()) return;
        // A join that is still young is given time; replacing it on each tick could keep a slow
        // join from completing.
        if (receiptsChannelCreatedAt_ && monotonicNow() - *receiptsChannelCreatedAt_ < kNotJoinedGraceMs) return;
        detachReceiptsChannel();
    }
    if (!hasTransport()) return;
    std::shared_ptr<MessageChannel> channel;
    try {
        channel = deps_.channels->channel(ReadReceiptBroadcastService::topicFor(*userId), true);
    } catch (...) {
        Logger::warning(QStringLiteral("READ_RCPT: inbox not opened: ") + core::currentExceptionText());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    channel->onBroadcast(QStringLiteral("read"), [this, alive](const QJsonObject& message) {
        if (!alive.lock()) return;
        markSubscriptionActive();
        if (!inbound_) {
            Logger::warning(QStringLiteral("READ_RCPT: broadcast dropped — no inbound handler"));
            return;
        }
        // The receipt sits under "payload" in the broadcast. If that key is missing or not an
        // object, the handler gets an empty object.
        inbound_->applyReadReceiptBroadcast(message.value(QStringLiteral("payload")).toObject());
    });
    // Held before subscribe for the same reason as the messages channel: onReceiptsStatus ignores
    // a channel that is not the held one.
    receiptsChannel_ = channel;
    receiptsChannelCreatedAt_ = monotonicNow();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    channel->subscribe([this, alive, weakChannel](ChannelStatus status, const std::optional<QString>& error) {
        if (!alive.lock()) return;
        auto reporting = weakChannel.lock();
        onReceiptsStatus(reporting, status, error);
    });
}

// Tells a refused inbox from a lost connection and gives up after repeated refusals. It starts no
// reconnect itself: detaching is enough, because the next ensureReceiptsInbox then finds no
// channel and opens a new one.
void MessageService::onReceiptsStatus(const std::shared_ptr<MessageChannel>& channel, ChannelStatus status,
                                      const std::optional<QString>& error) {
    if (!channel || channel != receiptsChannel_) return;
    switch (status) {
    case ChannelStatus::subscribed:
        // A successful join clears the count, so only refusals without a join between them add up.
        receiptsJoinRejections_ = 0;
        Logger::info(QStringLiteral("READ_RCPT: inbox joined (") + channel->name() + QStringLiteral(")"));
        return;
    case ChannelStatus::channelError:
    case ChannelStatus::timedOut: {
        const QString name = supabase::channelStatusName(status);
        detachReceiptsChannel();
        // The messages channel serves as the witness. If it is down too, the connection is the
        // likely cause and the inbox must not be blamed; if it is joined, the failure concerns
        // this topic alone.
        if (!messagesChannelJoined()) {
            Logger::info(QStringLiteral("READ_RCPT: inbox down with the socket (") + name +
                         QStringLiteral(") — not counted, retrying on the next heartbeat"));
            return;
        }
        const int n = ++receiptsJoinRejections_;
        const QString errorText = error.value_or(QStringLiteral("null"));
        if (n < kReceiptsRejectionsToDisable) {
            Logger::warning(QStringLiteral("READ_RCPT: inbox rejected (") + QString::number(n) + QStringLiteral("/3): ") +
                            errorText);
            return;
        }
        // From here on ensureReceiptsInbox returns at its first test, so the heartbeat stops
        // asking for a join that keeps being refused.
        receiptsInboxDisabled_ = true;
        Logger::warning(QStringLiteral("READ_RCPT: inbox DISABLED for this session after ") + QString::number(n) +
                        QStringLiteral(" REJECTED joins (last: ") + name + QStringLiteral(" ") + errorText +
                        QStringLiteral("). Receipts fall back to postgres_changes + reconciliation. Check migration "
                                       "20260729090100 on this project."));
        return;
    }
    // The closed channel stays held but no longer counts as joined, so ensureReceiptsInbox
    // replaces it once the grace period since its creation is over.
    case ChannelStatus::closed:
        return;
    }
}

}  // namespace velm::chat
