#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class DialogService;
class SnackBarHost;

// What declining does outside the screen; the defaults are the friendship service and the
// backend's block.
struct DeclineActions {
    std::function<QCoro::Task<>(QString userId)> decline;
    std::function<QCoro::Task<bool>(QString userId)> block;
    static DeclineActions live();
};

// Asks whether to decline only or to decline and block, does it and tells the outcome.
// True when the request was declined (blocked or not).
QCoro::Task<bool> runDeclineFriendRequest(DialogService& dialogs, SnackBarHost& snacks, DeclineActions actions,
                                          QString otherUserId, std::optional<QString> displayName = std::nullopt);

}  // namespace velm::app
