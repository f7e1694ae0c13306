/*
 * Tells whether an account runs on several live devices, with a cache for one user in front of the
 * device registry. state() serves the cached answer while it is fresh and otherwise awaits
 * compute(), storing whatever comes out, including the unlinked answer that stands in for a failed
 * read. Asking for another user replaces the entry, and reset() empties it.
 */
#include "velm_chat/services/inbound/multi_device_state.h"

#include "core/async.h"
#include "velm_chat/services/inbound/inbound_backend.h"
#include "velm_chat/utils/logger.h"

namespace velm::chat {

QCoro::Task<MultiDeviceState::State> MultiDeviceState::state(QString userId) {
    const core::DateTime now = core::DateTime::now();
    if (cacheUserId_ == userId && checkedAt_) {
        // The lifetime depends on the stored answer: an unlinked one checked at second 10 is still
        // served at second 69 and computed anew from second 70.
        const qint64 ttl = cached_.linked ? kLinkedTtlMs : kUnlinkedTtlMs;
        if (now.differenceMs(*checkedAt_) < ttl) co_return cached_;
    }
    State computed;
    try {
        computed = co_await compute(userId);
    } catch (...) {
        Logger::warning(QStringLiteral("MULTIDEVICE: device registry unavailable — own-message reflection and unread "
                                       "convergence stay off this pass: ") +
                        core::currentExceptionText());
        computed = State{};
    }
    cacheUserId_ = userId;
    checkedAt_ = now;
    cached_ = computed;
    co_return computed;
}

QCoro::Task<MultiDeviceState::State> MultiDeviceState::compute(QString userId) {
    auto readingId = backend_.thisDeviceId(userId);
    const std::optional<QString> deviceId = co_await std::move(readingId);
    if (!deviceId) co_return State{};
    auto listing = backend_.listDevices(userId);
    const QList<LinkedDevice> devices = co_await std::move(listing);
    QList<LinkedDevice> live;
    for (const auto& d : devices) {
        if (!d.revokedAt) live << d;
    }
    // Revoked devices are already left out, so a single live entry means there is no other device.
    if (live.size() < 2) co_return State{};
    for (const auto& d : live) {
        if (d.deviceId == *deviceId) co_return State{true, d.linkedAt.toUtc()};
    }
    co_return State{};
}

void MultiDeviceState::reset() {
    cacheUserId_.reset();
    checkedAt_.reset();
    cached_ = State{};
}

}  // namespace velm::chat
