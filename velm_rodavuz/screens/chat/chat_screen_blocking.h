#pragma once

#include "velm_chat/services/friendship/block_service.h"

#include <QPointer>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace velm::app {

class BlockUserDialog;
class ChatScreenState;

// Blocking the peer from the conversation: the block check at opening, the "Block User"
// dialog with its scope and chat action, and the blocked bar's "Unblock".
class ChatScreenBlocking {
public:
    explicit ChatScreenBlocking(ChatScreenState& screen);
    ~ChatScreenBlocking();

    void checkIfUserIsBlocked();
    void showBlockUserDialog();
    void unblock();
    BlockUserDialog& dialog() { return *dialog_; }

    static QCoro::Task<> checkSteps(QPointer<ChatScreenState> self);
    static QCoro::Task<> dialogSteps(QPointer<ChatScreenState> self);
    static QCoro::Task<> blockSteps(QPointer<ChatScreenState> self, QString peerId, QString name, int action,
                                    chat::BlockScope scope);
    static QCoro::Task<> unblockSteps(QPointer<ChatScreenState> self);

private:
    ChatScreenState& s_;
    std::unique_ptr<BlockUserDialog> dialog_;
};

}  // namespace velm::app
