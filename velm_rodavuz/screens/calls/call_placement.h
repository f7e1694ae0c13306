#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velm::app {

class Navigator;
class SnackBarHost;

// One outgoing call placed from a screen (the contact page, the avatar sheet, a call
// button): the engine places it, the call screen opens once the local side is ready and
// owns the call from then on; a failure before that is a snack bar of the placing screen.
struct CallPlacementRequest {
    QPointer<Navigator> navigator;
    QPointer<SnackBarHost> snackBars;
    std::optional<QString> conversationId;
    QString peerId;
    QString peerName;
    std::optional<QString> avatarUrl;
    // Finds the conversation when it is not known yet (at most 10 s).
    std::function<QCoro::Task<QString>()> resolveConversation;
    // The placing screen is done: the call screen it opened closed, or the placement
    // failed before one opened.
    std::function<void()> finished;
};

enum class CallPlacementStart { started, notReady, alreadyOnCall };

namespace call_placement {
inline constexpr qint64 kResolveTimeoutMs = 10000;
// Places the call unless the engine does not exist yet or already holds a call; those two
// are told by a snack bar here ("Calling service is not ready yet.", "You're already on a call.").
CallPlacementStart place(CallPlacementRequest request);
// The one-to-one chat with that user, made when missing.
QCoro::Task<QString> directChatId(QString userId);
}  // namespace call_placement

}  // namespace velm::app
