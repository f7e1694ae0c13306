#pragma once

#include <QPointer>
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
// True when the request was declined (blocked or not). Every step acts for the account
// signed in when it was asked: after a switch nothing more is done or told. The dialogs
// and the bar may go meanwhile; what is gone is not reached.
QCoro::Task<bool> runDeclineFriendRequest(QPointer<DialogService> dialogs, QPointer<SnackBarHost> snacks,
                                          DeclineActions actions, QString otherUserId,
                                          std::optional<QString> displayName = std::nullopt);

}  // namespace velm::app
