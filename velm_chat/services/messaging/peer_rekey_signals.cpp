/*
 * Turns signals that a group's member left or published a key into a rotation of that group's key.
 * Live signals come in through onSignal and missed ones through a catch-up query; both end in one
 * handler, which checks the signal against the current members, rotates, adopts the new epoch and
 * retries stale messages. Two pieces of state hold down repeats: a per-user list of handled signal
 * ids kept in the preferences, and the time of the last rotation per conversation. Coroutines
 * check the shared alive flag after each wait before touching members again.
 */
#include "velm_chat/services/messaging/peer_rekey_signals.h"

#include "core/async.h"
#include "core/date_time.h"
#include "platform/preferences.h"
#include "supabase/supabase_client.h"
#include "velm_chat/services/data/conversation_members.h"
#include "velm_chat/services/data/preference_json.h"
#include "velm_chat/services/network/transient_network_exception.h"
#include "velm_chat/services/status/status_update_rpc.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

namespace {

// A missing or non-string field reads as empty, which the handler treats as absent.
QString signalText(const QJsonObject& row, const char* key) {
    const QJsonValue value = row.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

QString rekeyShortId(const QString& id) { return id.left(8) + QStringLiteral("…"); }

// A failed query throws to the catch-up, which logs it; an answer that is not an array becomes an
// empty list.
QCoro::Task<QJsonArray> fetchRekeySignals(QString sinceIso) {
    supabase::PostgrestQuery query = supabase::SupabaseClient::instance().from(QStringLiteral("group_peer_rekey_signals"));
    query.select(QStringLiteral("id, conversation_id, affected_user_id, public_key_id"))
        .gte(QStringLiteral("created_at"), sinceIso)
        .order(QStringLiteral("created_at"), supabase::OrderOptions{false, std::nullopt})
        .limit(PeerRekeySignals::kCatchUpLimit);
    const QJsonValue answer = co_await query.execute();
    co_return answer.toArray();
}


}  // namespace

// Only the query and the member lookup get defaults. Without rotate or adoptEpoch the handler
// throws when it comes to rotate; without ready it goes ahead.
PeerRekeySignals::PeerRekeySignals(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.fetchRecentSignals) deps_.fetchRecentSignals = fetchRekeySignals;
    if (!deps_.activeMembers) deps_.activeMembers = conversation_members::loadActiveParticipantUserIds;
}

// Suspended coroutines hold their own copy of the pointer, so they can still read the flag once
// this object is gone.
PeerRekeySignals::~PeerRekeySignals() { *alive_ = false; }

QString PeerRekeySignals::handledKey(const QString& userId) { return QStringLiteral("peer_rekey_handled_signal_ids_") + userId; }

// With the times cleared, the next valid signal of a conversation rotates at once; handled ids
// stay.
void PeerRekeySignals::resetWindows() {
    lastRekeyAtMs_.clear();
    rechecks_.clear();
}

// Drops only the copy in memory; the stored list is read again on the next lookup.
void PeerRekeySignals::dispose() {
    resetWindows();
    handledUser_.reset();
    handled_.clear();
    handledOrder_.clear();
}

// The cache holds one user at a time, so a call for another user replaces the contents behind the
// returned reference.
const QSet<QString>& PeerRekeySignals::handled(const QString& userId) {
    if (handledUser_ == userId) return handled_;
    handledUser_ = userId;
    handled_.clear();
    handledOrder_.clear();
    try {
        // The callback hands the value back unchanged, so this update serves as a read.
        const QStringList stored = preference_json::textList(platform::Preferences::instance().update(
            handledKey(userId), [](const std::optional<QJsonValue>& value) { return value; }));
        for (const QString& id : stored) {
            // Set and order list must hold the same ids, or dropping the oldest would remove an id
            // still listed.
            if (handled_.contains(id)) continue;
            handled_.insert(id);
            handledOrder_ << id;
        }
    } catch (...) {
        // An unreadable set counts as empty.
    }
    return handled_;
}

bool PeerRekeySignals::isHandled(const QString& userId, const QString& signalId) { return handled(userId).contains(signalId); }

void PeerRekeySignals::markHandled(const QString& userId, const QString& signalId) {
    if (signalId.isEmpty()) return;
    try {
        // Called for its effect: it loads this user's ids before the new one is added.
        handled(userId);
        if (handled_.contains(signalId)) return;
        handled_.insert(signalId);
        handledOrder_ << signalId;
        while (handledOrder_.size() > kHandledLimit) handled_.remove(handledOrder_.takeFirst());
        const QStringList kept = handledOrder_;
        // The ids in memory are already updated, so if this write throws, the signal still counts
        // as handled until the cache is reloaded.
        platform::Preferences::instance().update(handledKey(userId), [&kept](const std::optional<QJsonValue>&) {
            return std::optional<QJsonValue>(preference_json::listValue(kept));
        });
    } catch (...) {
        Logger::warning(QStringLiteral("markPeerRekeySignalHandled: ") + core::currentExceptionText());
    }
}

void PeerRekeySignals::onSignal(QJsonObject signal, QString userId) {
    core::start(handleGroupPeerRekeySignal(std::move(signal), std::move(userId)), QStringLiteral("peer rekey signal"));
}

void PeerRekeySignals::scheduleRecheck(const QString& conversationId, const QJsonObject& signal, const QString& userId,
                                       qint64 afterMs) {
    // One pending recheck per conversation is enough, as the handler reads the members afresh when
    // it fires.
    if (rechecks_.count(conversationId)) return;
    const std::weak_ptr<bool> alive = alive_;
    rechecks_[conversationId] = core::clock().singleShot(afterMs, [this, alive, conversationId, signal, userId] {
        if (alive.expired()) return;
        rechecks_.erase(conversationId);
        Logger::info(QStringLiteral("PEER_REKEY: re-checking a departure in conv=") + rekeyShortId(conversationId));
        onSignal(signal, userId);
    });
}

QCoro::Task<> PeerRekeySignals::handleGroupPeerRekeySignal(QJsonObject signal, QString userId) {
    if (deps_.ready && !deps_.ready()) co_return;
    auto alive = alive_;
    const QString signalId = signalText(signal, "id");
    const QString affected = signalText(signal, "affected_user_id");
    const QString conversationId = signalText(signal, "conversation_id");
    if (affected.isEmpty() || conversationId.isEmpty()) co_return;
    // A signal without an id can't be remembered, so only the member check and the time window
    // limit it.
    if (!signalId.isEmpty() && isHandled(userId, signalId)) co_return;
    // The user's own departure or key publication needs no rotation from this device.
    if (affected == userId) {
        markHandled(userId, signalId);
        co_return;
    }
    const bool leave = signalText(signal, "public_key_id") == kLeave;
    try {
        auto reading = deps_.activeMembers(conversationId);
        const QStringList members = co_await std::move(reading);
        if (!*alive) co_return;
        if (members.size() <= 1 || !members.contains(userId)) co_return;
        // The signal must still hold: a leaver is gone, a publisher is still here.
        if (leave == members.contains(affected)) co_return;
        const qint64 now = core::clock().monotonicMs();
        const auto last = lastRekeyAtMs_.constFind(conversationId);
        // For example, with the last rotation at 1000 and now at 4000, a departure is checked
        // again after kCoalesceMs - 3000 ms. A coalesced signal is not marked handled, so a later
        // catch-up may still take it up.
        if (last != lastRekeyAtMs_.constEnd() && now - *last < kCoalesceMs) {
            Logger::info(QStringLiteral("PEER_REKEY: coalesced conv=") + rekeyShortId(conversationId));
            // The rotation under way may have read the members before this one left.
            if (leave) scheduleRecheck(conversationId, signal, userId, *last + kCoalesceMs - now);
            co_return;
        }
        // Recorded before the first wait of the rotation, so a signal arriving meanwhile is
        // coalesced instead of starting a second one.
        lastRekeyAtMs_.insert(conversationId, now);
        if (!deps_.rotate || !deps_.adoptEpoch) throw std::logic_error("no group rotation attached");
        auto rotating = deps_.rotate(members, userId, conversationId, kRotationReason);
        const qint64 epoch = co_await std::move(rotating);
        if (!*alive) co_return;
        // The new epoch is adopted before the stale retry, so the retry runs with it in place.
        auto adopting = deps_.adoptEpoch(conversationId, userId, epoch);
        co_await std::move(adopting);
        if (!*alive) co_return;
        if (deps_.retryStale) {
            auto retrying = deps_.retryStale(conversationId);
            co_await std::move(retrying);
            if (!*alive) co_return;
        }
        // Marked only after every step is through; if the object goes away earlier, the signal
        // stays open for a later catch-up.
        markHandled(userId, signalId);
        Logger::info(QStringLiteral("PEER_REKEY: rotated conv=") + rekeyShortId(conversationId) + QStringLiteral(" epoch=") +
                     QString::number(epoch) + QStringLiteral(" peer=") + rekeyShortId(affected) + QStringLiteral(" reason=") +
                     (leave ? QStringLiteral("leave") : QStringLiteral("key_publication")));
    } catch (const TransientNetworkException&) {
        // A network failure leaves the signal unmarked so it can be tried again, though the
        // recorded rotation time still holds the window shut.
        if (!*alive) co_return;
        Logger::error(QStringLiteral("PEER_REKEY: rotation failed conv=") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    } catch (...) {
        if (!*alive) co_return;
        // Any other failure marks the signal, so catch-ups don't repeat a rotation that keeps
        // failing.
        markHandled(userId, signalId);
        Logger::error(QStringLiteral("PEER_REKEY: rotation failed conv=") + conversationId + QStringLiteral(": ") +
                      core::currentExceptionText());
    }
}

QCoro::Task<> PeerRekeySignals::catchUpMissedPeerRekeySignals(QString userId) {
    if (deps_.ready && !deps_.ready()) co_return;
    auto alive = alive_;
    try {
        const QString since = status_update_rpc::iso8601TimestamptzUtc(
            core::DateTime::now().toUtc().addSeconds(-kCatchUpWindowSeconds));
        auto fetching = deps_.fetchRecentSignals(since);
        const QJsonArray rows = co_await std::move(fetching);
        if (!*alive) co_return;
        for (const QJsonValue& row : rows) {
            if (!row.isObject()) continue;
            // Rows run one after another, so a rotation for one row coalesces later rows of the
            // same conversation that fall inside the window.
            auto handling = handleGroupPeerRekeySignal(row.toObject(), userId);
            co_await std::move(handling);
            if (!*alive) co_return;
        }
    } catch (...) {
        if (!*alive) co_return;
        Logger::warning(QStringLiteral("PEER_REKEY: catch-up query failed (table deployed?): ") +
                        core::currentExceptionText());
    }
}

}  // namespace velm::chat
