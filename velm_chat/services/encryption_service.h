#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

namespace velm::chat {

// The end-to-end encryption service; instances share only the secure store.
class EncryptionService {
public:
    EncryptionService() = default;

    static QCoro::Task<> initialize();

    // The slot that decides whether the group-key catch-up sweep may be scheduled in this
    // thread context; empty at start, and an empty slot counts as false.
    static std::function<bool()>& groupCatchupEnabledCheck();
    static bool groupCatchupEnabled();
};

}  // namespace velm::chat
