#include "velm_rodavuz/screens/chat/block_user_dialog.h"

namespace velm::app {

void BlockUserDialog::reset(const QString& contactName) {
    contactName_ = contactName;
    chatAction_ = 0;
    scope_.reset();
    Q_EMIT changed();
}

void BlockUserDialog::setChatAction(int action) {
    if (action < 0 || action > 2 || action == chatAction_) return;
    chatAction_ = action;
    Q_EMIT changed();
}

}  // namespace velm::app
