#pragma once

#include "core/date_time.h"

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

class InboundBackend;

// Whether the account has other live devices, and since when this device is linked. The
// answer is kept for 300 s when linked and 60 s otherwise, per user; a failed registry read
// counts as not linked and is not repeated for 60 s.
class MultiDeviceState {
public:
    struct State {
        bool linked = false;
        std::optional<core::DateTime> myLinkedAt;
    };
    static constexpr qint64 kLinkedTtlMs = 300000;
    static constexpr qint64 kUnlinkedTtlMs = 60000;

    explicit MultiDeviceState(InboundBackend& backend) : backend_(backend) {}

    // Never throws.
    QCoro::Task<State> state(QString userId);
    void reset();

private:
    QCoro::Task<State> compute(QString userId);

    InboundBackend& backend_;
    std::optional<QString> cacheUserId_;
    std::optional<core::DateTime> checkedAt_;
    State cached_;
};

}  // namespace velm::chat
